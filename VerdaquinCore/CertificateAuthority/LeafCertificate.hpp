#pragma once
// A leaf certificate issued by the CertificateAuthority together with its private key, as DER
// bytes (the key as PKCS#8). A plain value: the key lives only here, it is never written to disk.

#include <string>

namespace verdaquin {

struct LeafCertificate {
    std::string certificateDER;
    std::string privateKeyDER;

    /// PEM with label "CERTIFICATE".
    std::string certificatePEM() const;
    /// PEM with label "PRIVATE KEY".
    std::string privateKeyPEM() const;
};

} // namespace verdaquin
