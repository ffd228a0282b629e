#include "VerdaquinCore/HTTPClient/CurlFailure.hpp"

#include <optional>

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include "VerdaquinCore/HTTPClient/ResponseHeadCheck.hpp"

namespace verdaquin {

namespace {

std::string seconds(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

// What curl refused in the server's answer by itself, before our header callback or while
// decoding the body, in the same words ResponseHeadCheck uses for its own refusals; nothing
// when curl names no such fault. curl says it in its error text, or for two of its refusals
// only by a code that nothing else gives in the middle of a head.
std::optional<std::string> answerFault(CURLcode code, const std::string& detail, bool midHead) {
    const auto says = [&](const char* text) { return detail.find(text) != std::string::npos; };
    using Fault = ResponseHeadFault;
    switch (code) {
    case CURLE_WEIRD_SERVER_REPLY:
        if (says("Nul byte in header")) return ResponseHeadCheck::words(Fault::nulByte);
        if (says("Invalid Content-Length")) return ResponseHeadCheck::words(Fault::badContentLength);
        if (says("Header without colon")) return ResponseHeadCheck::words(Fault::badFieldName);
        return std::nullopt;
    case CURLE_RECV_ERROR:
        if (says("in chunked-encoding")) return std::string("bad chunked coding");
        if (says("Too large response headers")) return ResponseHeadCheck::words(Fault::oversized, {}, {.maxBytes = 300 * 1024});
        return std::nullopt;
    case CURLE_OUT_OF_MEMORY:
        // Its buffer for one header line refuses to grow beyond 100 KiB.
        if (midHead) return std::string("a header line over 100 KiB");
        return std::nullopt;
    case CURLE_BAD_FUNCTION_ARGUMENT:
        // Its header store refuses a folded line with no header before it to continue.
        if (midHead) return ResponseHeadCheck::words(Fault::badFieldName);
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

int urlErrorCode(CURLcode code, CURL* easy) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return URLError::timedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
        return URLError::cannotFindHost;
    case CURLE_COULDNT_CONNECT:
        return URLError::cannotConnectToHost;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return URLError::networkConnectionLost;
    case CURLE_URL_MALFORMAT:
        return URLError::badURL;
    // URLs are checked (http or https) before anything is sent, so at this point "unsupported
    // protocol" means the server answered something that is not HTTP (curl's HTTP/0.9 refusal).
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP3:
        return URLError::badServerResponse;
    case CURLE_PEER_FAILED_VERIFICATION: {
        long result = X509_V_OK;
        curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &result);
        if (result == X509_V_ERR_CERT_HAS_EXPIRED) return URLError::serverCertificateHasBadDate;
        if (result == X509_V_ERR_CERT_NOT_YET_VALID) return URLError::serverCertificateNotYetValid;
        return URLError::serverCertificateUntrusted;
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
        return URLError::secureConnectionFailed;
    case CURLE_ABORTED_BY_CALLBACK:
        return URLError::cancelled;
    default:
        return URLError::networkConnectionLost;
    }
}

// Why a certificate was refused, in words, from the verification result (and curl's own text, for
// the name check curl makes after the handshake).
std::string untrustedWhy(long result, const std::string& detail) {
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
    case X509_V_ERR_HOSTNAME_MISMATCH: return "it does not match the name";
    default: break;
    }
    if (detail.find("subject name") != std::string::npos || detail.find("host name") != std::string::npos)
        return "it does not match the name";
    if (result != X509_V_OK) return X509_verify_cert_error_string(result);
    return "it does not match the name";
}

std::string words(int code, CURL* easy, const std::string& host, std::uint16_t port,
                  std::chrono::milliseconds connectLimit, const std::string& detail) {
    const std::string name = host.empty() ? std::string("the server") : host;
    switch (code) {
    case URLError::cannotFindHost: return "cannot resolve " + name;
    case URLError::cannotConnectToHost: {
        const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : name;
        return "connection refused by " + shown + (port ? ":" + std::to_string(port) : std::string());
    }
    case URLError::timedOut: {
        long connectCode = 0;
        curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectCode);
        if (connectCode == 0) return "could not connect to " + name + ": timed out after " + seconds(connectLimit);
        return "timed out waiting for " + name;
    }
    case URLError::serverCertificateHasBadDate: return "certificate of " + name + " has expired";
    case URLError::serverCertificateNotYetValid: return "certificate of " + name + " is not yet valid";
    case URLError::serverCertificateUntrusted: {
        long result = X509_V_OK;
        curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &result);
        return "certificate of " + name + " is not trusted: " + untrustedWhy(result, detail);
    }
    case URLError::secureConnectionFailed: {
        // OpenSSL's words for a server that speaks only TLS versions we do not accept.
        const bool oldProtocol = detail.find("unsupported protocol") != std::string::npos ||
            detail.find("protocol version") != std::string::npos || detail.find("no protocols available") != std::string::npos;
        if (oldProtocol) return "TLS handshake with " + name + " failed: it offers no TLS version from 1.2 on";
        return "TLS handshake with " + name + " failed";
    }
    case URLError::badServerResponse: return name + " did not answer in HTTP";
    case URLError::badURL: return "not a usable URL";
    case URLError::cancelled: return "cancelled";
    default: return "connection to " + name + " lost";
    }
}

} // namespace

URLError curlFailure(int curlCode, void* easy, const std::string& host, std::uint16_t port,
                     std::chrono::milliseconds connectLimit, std::string detail, bool midHead) {
    const auto code = static_cast<CURLcode>(curlCode);
    auto* handle = static_cast<CURL*>(easy);
    if (auto fault = answerFault(code, detail, midHead))
        return URLError(URLError::badServerResponse, std::move(detail), malformedAnswerWords(host, *fault));
    const int urlCode = urlErrorCode(code, handle);
    std::string text = words(urlCode, handle, host, port, connectLimit, detail);
    return URLError(urlCode, std::move(detail), std::move(text));
}

std::string malformedAnswerWords(const std::string& host, std::string_view fault) {
    return "malformed answer from " + (host.empty() ? std::string("the server") : host) + ": " + std::string(fault);
}

std::string idleTimeoutWords(const std::string& host, std::chrono::milliseconds idle) {
    return "no data from " + (host.empty() ? std::string("the server") : host) + ": timed out after " + seconds(idle);
}

} // namespace verdaquin
