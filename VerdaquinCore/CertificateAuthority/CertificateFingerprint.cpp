#include "VerdaquinCore/CertificateAuthority/CertificateFingerprint.hpp"

#include <openssl/sha.h>

#include "VerdaquinCore/CertificateAuthority/PEMDocument.hpp"
#include "VerdaquinCore/Support/Random.hpp"

namespace verdaquin {

std::string CertificateFingerprint::sha256Hex(std::string_view der) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
    return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::optional<std::string> CertificateFingerprint::sha256HexOfPEM(std::string_view pem) {
    auto document = PEMDocument::parse(pem);
    if (!document || document->label != "CERTIFICATE") return std::nullopt;
    return sha256Hex(document->der);
}

} // namespace verdaquin
