#pragma once
// CABundle: keeps "ca-bundle.pem" in the state directory current: the system's roots followed by
// our root, for clients that replace the system roots with the one file they are given (Go and
// httpx through SSL_CERT_FILE, requests, curl). Rewritten when `verdaquin run` starts, whenever
// the root changes while it runs, and by `verdaquin env`/`exec` when it is out of date.
// `env`/`exec` also keep what the person trusted before them: the certificates of the CA files
// their variables named are added, in a file of their own named after its content (the shared
// bundle stays the same for everyone), and Node's extra roots get the same ones beside ours.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

    /// The PEM certificate blocks in `text`, each with its lines trimmed and a final newline.
    static std::vector<std::string> certificates(std::string_view text);

    /// The bundle for clients that had `earlier` certificates: `bundle` itself when it holds them
    /// all, else "ca-bundle-HASH.pem" in `directory` with the missing ones added. Throws
    /// std::system_error.
    static std::filesystem::path withEarlier(const std::filesystem::path& bundle, const std::vector<std::string>& earlier,
                                             const std::filesystem::path& directory);

    /// The file for NODE_EXTRA_CA_CERTS (Node adds it to its own roots): `root` itself when
    /// `earlier` brings nothing beyond the system's roots and ours, else "node-extra-ca-HASH.pem" in
    /// `directory` with those certificates and the root. Throws std::system_error.
    static std::filesystem::path nodeExtra(const std::filesystem::path& root, const std::vector<std::string>& earlier,
                                           const std::filesystem::path& systemBundle,
                                           const std::filesystem::path& directory);
};

} // namespace verdaquin
