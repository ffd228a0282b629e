#pragma once
// SHA-256 fingerprints of certificates as lower-case hexadecimal text (64 digits, no separators),
// the form the app shows the user next to the root certificate. Pure; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace verdaquin {

struct CertificateFingerprint {
    CertificateFingerprint() = delete;

    /// Digest of the bytes as given.
    static std::string sha256Hex(std::string_view der);
    /// Digest of the DER inside one PEM document labelled "CERTIFICATE"; nothing for text that is
    /// not such a document. The DER is not checked to be a well-formed certificate.
    static std::optional<std::string> sha256HexOfPEM(std::string_view pem);
};

} // namespace verdaquin
