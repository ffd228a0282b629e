#pragma once
// NodePreload: the small script `verdaquin env`/`exec` leave in the state directory and name in
// NODE_OPTIONS (--require), which sends Node's HTTPS clients through the proxy where Node itself
// ignores HTTPS_PROXY: fetch before Node's own proxy support, the https agents before it, and
// requests that bring their own connection (ws) on every version. Pure apart from write(); any
// thread.

#include <filesystem>
#include <string>
#include <string_view>

namespace verdaquin {

struct NodePreload {
    static constexpr std::string_view fileName = "node-preload.js";

    /// The script (plain JavaScript, no packages).
    static std::string_view script();

    /// Writes the script into `directory` when the file there differs (atomically, mode 0644) and
    /// returns its path. Throws std::system_error.
    static std::filesystem::path write(const std::filesystem::path& directory);

    /// NODE_OPTIONS with `--require "PRELOAD"` after what `existing` holds, unless it already
    /// requires that file. The path is in double quotes with `\` and `"` escaped, as Node reads it.
    static std::string nodeOptions(const std::string& existing, const std::filesystem::path& preload);
};

} // namespace verdaquin
