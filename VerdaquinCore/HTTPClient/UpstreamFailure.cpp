#include "VerdaquinCore/HTTPClient/UpstreamFailure.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace verdaquin::upstreamFailure {

namespace {

std::string seconds(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

std::string shown(const std::string& host) {
    return host.empty() ? std::string("the server") : host;
}

// Why a certificate was refused, in words, from the verification result.
std::string untrustedWhy(long result) {
    switch (result) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return "it is self-signed";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY: return "its issuer is not a trusted root";
    case X509_V_ERR_INVALID_NON_CA: return "it is a CA certificate, not a server's";
    case X509_V_ERR_INVALID_PURPOSE: return "it is not for servers";
    case X509_V_ERR_CA_MD_TOO_WEAK: return "its signature algorithm is too weak";
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL: return "its key is too small";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return "it does not match the name";
    default: return X509_verify_cert_error_string(result);
    }
}

} // namespace

URLError unresolved(const std::string& host, const boost::system::error_code& error) {
    return URLError(URLError::cannotFindHost, error.message(), "cannot resolve " + shown(host));
}

URLError unconnected(const std::string& host, std::uint16_t port, const boost::system::error_code& error,
                     std::chrono::milliseconds limit) {
    if (error == boost::asio::error::timed_out)
        return URLError(URLError::timedOut, error.message(),
                        "could not connect to " + shown(host) + ": timed out after " + seconds(limit));
    const std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : shown(host);
    return URLError(URLError::cannotConnectToHost, error.message(),
                    "connection refused by " + name + (port ? ":" + std::to_string(port) : std::string()));
}

URLError handshake(const std::string& host, SSL* ssl, const boost::system::error_code& error) {
    const long result = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
    if (result == X509_V_ERR_CERT_HAS_EXPIRED)
        return URLError(URLError::serverCertificateHasBadDate, error.message(), "certificate of " + shown(host) + " has expired");
    if (result == X509_V_ERR_CERT_NOT_YET_VALID)
        return URLError(URLError::serverCertificateNotYetValid, error.message(),
                        "certificate of " + shown(host) + " is not yet valid");
    if (result != X509_V_OK)
        return URLError(URLError::serverCertificateUntrusted, error.message(),
                        "certificate of " + shown(host) + " is not trusted: " + untrustedWhy(result));
    if (error == boost::asio::error::timed_out) return unconnected(host, 0, error, {});
    // OpenSSL's words for a server that speaks only TLS versions we do not accept.
    const std::string detail = error.message();
    const bool oldProtocol = detail.find("unsupported protocol") != std::string::npos ||
                             detail.find("protocol version") != std::string::npos ||
                             detail.find("no protocols available") != std::string::npos;
    if (oldProtocol)
        return URLError(URLError::secureConnectionFailed, detail,
                        "TLS handshake with " + shown(host) + " failed: it offers no TLS version from 1.2 on");
    return URLError(URLError::secureConnectionFailed, detail, "TLS handshake with " + shown(host) + " failed");
}

URLError idle(const std::string& host, std::chrono::milliseconds idle) {
    return URLError(URLError::timedOut, "no data within the idle limit",
                    "no data from " + shown(host) + ": timed out after " + seconds(idle));
}

URLError lost(const std::string& host, const boost::system::error_code& error) {
    return URLError(URLError::networkConnectionLost, error.message(), "connection to " + shown(host) + " lost");
}

URLError badAnswer(const std::string& host, const std::string& why) {
    return URLError(URLError::badServerResponse, why, "malformed answer from " + shown(host) + ": " + why);
}

} // namespace verdaquin::upstreamFailure
