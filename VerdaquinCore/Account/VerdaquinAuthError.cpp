#include "VerdaquinCore/Account/VerdaquinAuthError.hpp"

namespace verdaquin {

namespace {
const char* userText(VerdaquinAuthError::Kind kind) {
    using K = VerdaquinAuthError::Kind;
    switch (kind) {
    case K::http:
        return "Sign-in failed.";
    case K::network:
        return "Can't reach Verdaquin. Check your internet connection.";
    case K::notSignedIn:
        return "You're not signed in.";
    case K::denied:
        return "Sign-in was declined in the browser.";
    case K::expired:
        return "The sign-in code expired. Try again.";
    case K::rejected:
        return "Your sign-in is no longer valid. Please sign in again.";
    case K::malformedResponse:
        return "Verdaquin sent an unexpected response. Please try again.";
    case K::invalidAPIBase:
        return "Verdaquin named an unrecognised server. Please try again later.";
    }
    return "";
}

const char* caseName(VerdaquinAuthError::Kind kind) {
    using K = VerdaquinAuthError::Kind;
    switch (kind) {
    case K::http:
        return "http";
    case K::network:
        return "network";
    case K::notSignedIn:
        return "notSignedIn";
    case K::denied:
        return "denied";
    case K::expired:
        return "expired";
    case K::rejected:
        return "rejected";
    case K::malformedResponse:
        return "malformedResponse";
    case K::invalidAPIBase:
        return "invalidAPIBase";
    }
    return "";
}
} // namespace

VerdaquinAuthError::VerdaquinAuthError(Kind kind)
    : kind_(kind)
    , description_(userText(kind)) {}

VerdaquinAuthError VerdaquinAuthError::http(int status, std::optional<std::string> code,
                                            std::optional<std::string> message) {
    VerdaquinAuthError e(Kind::http);
    e.status_ = status;
    e.code_ = std::move(code);
    e.message_ = std::move(message);
    e.description_ =
        "Sign-in failed (HTTP " + std::to_string(status) + (e.code_ ? ": " + *e.code_ : "") + ").";
    return e;
}

VerdaquinAuthError VerdaquinAuthError::network(const URLError& error) {
    VerdaquinAuthError e(Kind::network);
    e.urlErrorCode_ = error.code();
    e.urlErrorDescription_ = describeURLErrorCode(error.code());
    return e;
}

std::string VerdaquinAuthError::logDescription() const {
    switch (kind_) {
    case Kind::http:
        return "http status=" + std::to_string(status_) + " code=" + code_.value_or("-") +
               " message=" + message_.value_or("-");
    case Kind::network:
        return "network urlError=" + std::to_string(urlErrorCode_) + " " + urlErrorDescription_;
    default:
        return caseName(kind_);
    }
}

std::string describeURLErrorCode(int code) {
    switch (code) {
    case URLError::cancelled:
        return "cancelled";
    case URLError::badURL:
        return "bad URL";
    case URLError::timedOut:
        return "The request timed out.";
    case URLError::unsupportedURL:
        return "unsupported URL";
    case URLError::cannotFindHost:
        return "A server with the specified hostname could not be found.";
    case URLError::cannotConnectToHost:
        return "Could not connect to the server.";
    case URLError::networkConnectionLost:
        return "The network connection was lost.";
    case URLError::dnsLookupFailed:
        return "The DNS lookup failed.";
    case URLError::httpTooManyRedirects:
        return "too many HTTP redirects";
    case URLError::resourceUnavailable:
        return "The requested resource is unavailable.";
    case URLError::notConnectedToInternet:
        return "The Internet connection appears to be offline.";
    case URLError::badServerResponse:
        return "bad server response";
    case URLError::cannotDecodeContentData:
        return "cannot decode raw data";
    case URLError::dataLengthExceedsMaximum:
        return "resource exceeds maximum size";
    case URLError::secureConnectionFailed:
        return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case URLError::serverCertificateHasBadDate:
        return "The certificate for this server has expired.";
    case URLError::serverCertificateUntrusted:
        return "The certificate for this server is invalid.";
    case URLError::serverCertificateHasUnknownRoot:
        return "The certificate for this server was signed by an unknown certifying authority.";
    case URLError::serverCertificateNotYetValid:
        return "The certificate for this server is not yet valid.";
    case URLError::clientCertificateRejected:
        return "The server did not accept the certificate.";
    default:
        return "The operation couldn't be completed. (URLError " + std::to_string(code) + ".)";
    }
}

} // namespace verdaquin
