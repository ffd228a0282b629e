#pragma once
// What the CLI shows about a root certificate read from a PEM file: its fingerprint, expiry and
// permitted DNS subtrees, and whether it permits a host (the same coverage test the authority
// uses). Reads files only; any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VerdaquinCore/Support/ISO8601.hpp"

namespace verdaquin {

struct RootCertificateInfo {
    std::string pem;
    std::string sha256Fingerprint;
    SystemTime notAfter{};
    std::vector<std::string> permittedDNSSubtrees;

    /// The first certificate of `pem`, or nothing when it holds none.
    static std::optional<RootCertificateInfo> fromPEM(std::string pem);
    static std::optional<RootCertificateInfo> fromFile(const std::filesystem::path& file);

    /// The permitted entry that covers `host` (lower-cased, one trailing "." dropped), if any.
    std::optional<std::string> permittingEntry(std::string_view host) const;
};

} // namespace verdaquin
