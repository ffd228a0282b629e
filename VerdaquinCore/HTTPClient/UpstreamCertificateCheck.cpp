#include "VerdaquinCore/HTTPClient/UpstreamCertificateCheck.hpp"

#include <boost/asio/ssl/verify_context.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace verdaquin {

int UpstreamCertificateCheck::verify(int preverified, X509_STORE_CTX* context) {
    if (!preverified || X509_STORE_CTX_get_error_depth(context) != 0) return preverified;
    X509* leaf = X509_STORE_CTX_get_current_cert(context);
    // EXFLAG_CA is set for basicConstraints CA:TRUE (and for old v1 roots, which a leaf served
    // by a modern server is not).
    if (leaf != nullptr && (X509_get_extension_flags(leaf) & EXFLAG_CA) != 0) {
        X509_STORE_CTX_set_error(context, X509_V_ERR_INVALID_NON_CA);
        return 0;
    }
    return 1;
}

bool UpstreamCertificateCheck::operator()(bool preverified, boost::asio::ssl::verify_context& context) const {
    if (next_) preverified = next_(preverified, context);
    return verify(preverified ? 1 : 0, context.native_handle()) == 1;
}

void UpstreamCertificateCheck::harden(SSL_CTX* context) {
    if (SSL_CTX_get_min_proto_version(context) < TLS1_2_VERSION) SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    if (SSL_CTX_get_security_level(context) < 2) SSL_CTX_set_security_level(context, 2);
}

} // namespace verdaquin
