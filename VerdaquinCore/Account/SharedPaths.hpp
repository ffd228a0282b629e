#pragma once
// The container shared by the proxy host and its app side, and the files in it. Linux grants no
// app-group container, so the container is the "verdaquin-mac" folder in the temporary directory.
// Pure; creates nothing; callable from any thread.

#include <filesystem>
#include <string_view>

namespace verdaquin {

namespace SharedPaths {

/// The app group identifier the proxy host and its app share.
inline constexpr std::string_view appGroup = "group.ai.verdaquin.shared";

/// The shared container directory (not created here).
std::filesystem::path container();
std::filesystem::path caCertificatePEM(); ///< container() / "ca.pem"
std::filesystem::path session();          ///< container() / "session.json"
std::filesystem::path rulesCache();       ///< container() / "rules.json"
std::filesystem::path status();           ///< container() / "status.json"

} // namespace SharedPaths

} // namespace verdaquin
