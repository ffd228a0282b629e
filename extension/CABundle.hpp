#pragma once
// CABundle: keeps "ca-bundle.pem" in the state directory current: the system's roots followed by
// our root, for clients that replace the system roots with the one file they are given (Go and
// httpx through SSL_CERT_FILE, requests, curl). Rewritten when `verdaquin run` starts, whenever
// the root changes while it runs, and by `verdaquin env`/`exec` when it is out of date.

#include <filesystem>
#include <optional>
#include <string>

namespace verdaquin {

struct CABundle {
    /// The bundle's path in `stateDirectory`.
    static std::filesystem::path path(const std::filesystem::path& stateDirectory);

    /// The bundle's content for `rootPEM`: the system bundle (when readable) and then the root.
    static std::string content(const std::string& rootPEM, const std::filesystem::path& systemBundle);

    /// Writes the bundle for the root in "ca-cert.pem" when its content differs from the file's
    /// (atomically, mode 0644). Returns the bundle's path, or nothing when there is no root yet.
    /// Throws std::system_error when it cannot be written.
    static std::optional<std::filesystem::path> update(const std::filesystem::path& stateDirectory,
                                                       const std::filesystem::path& systemBundle);
};

} // namespace verdaquin
