#include "VerdaquinCore/CertificateAuthority/LeafCertificate.hpp"

#include "VerdaquinCore/CertificateAuthority/PEMDocument.hpp"

namespace verdaquin {

std::string LeafCertificate::certificatePEM() const { return PEMDocument{"CERTIFICATE", certificateDER}.text(); }

std::string LeafCertificate::privateKeyPEM() const { return PEMDocument{"PRIVATE KEY", privateKeyDER}.text(); }

} // namespace verdaquin
