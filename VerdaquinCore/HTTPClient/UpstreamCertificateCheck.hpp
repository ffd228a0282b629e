#pragma once
// UpstreamCertificateCheck: what every upstream TLS connection of ours (curl's, the WebSocket
// connector's, the WebSocket tunnel's) demands of the server beyond the TLS library's own chain,
// name, date and purpose checks: the server's own certificate (depth 0) must not be a CA
// certificate (basicConstraints CA:TRUE), since a CA's key that also serves traffic is one whose
// holder can mint certificates for any name; TLS 1.2 at least; security level 2 at least (no
// RSA keys under 2048 bits, no SHA-1 signatures). Stateless; any thread.
//
//   SSL_CTX_set_verify(ctx, mode, &UpstreamCertificateCheck::verify);  // OpenSSL callback form
//   stream.set_verify_callback(UpstreamCertificateCheck(asio::ssl::host_name_verification(host)));
//   UpstreamCertificateCheck::harden(ctx);                              // versions, security level

#include <functional>

typedef struct x509_store_ctx_st X509_STORE_CTX;
typedef struct ssl_ctx_st SSL_CTX;

namespace boost::asio::ssl {
class verify_context;
}

namespace verdaquin {

class UpstreamCertificateCheck {
public:
    using Next = std::function<bool(bool, boost::asio::ssl::verify_context&)>;

    /// Asio's verify callback form: runs `next` (typically the host-name check), then refuses a
    /// leaf that is a CA certificate.
    explicit UpstreamCertificateCheck(Next next) : next_(std::move(next)) {}
    bool operator()(bool preverified, boost::asio::ssl::verify_context& context) const;

    /// OpenSSL's verify callback form (for contexts made elsewhere, such as curl's). A refused
    /// leaf is recorded as X509_V_ERR_INVALID_NON_CA, which SSL_get_verify_result reports.
    static int verify(int preverified, X509_STORE_CTX* context);

    /// No protocol below TLS 1.2 and a security level of at least 2 on a client context.
    static void harden(SSL_CTX* context);

private:
    Next next_;
};

} // namespace verdaquin
