#pragma once
// Transport failures of the upstream HTTP client, with the familiar numeric URL error codes so
// that log lines stay meaningful ("URLError -1001").

#include <stdexcept>
#include <string>

namespace verdaquin {

class URLError : public std::runtime_error {
public:
    enum Code : int {
        cancelled = -999,
        badURL = -1000,
        timedOut = -1001,
        unsupportedURL = -1002,
        cannotFindHost = -1003,
        cannotConnectToHost = -1004,
        networkConnectionLost = -1005,
        dnsLookupFailed = -1006,
        httpTooManyRedirects = -1007,
        resourceUnavailable = -1008,
        notConnectedToInternet = -1009,
        badServerResponse = -1011,
        cannotDecodeContentData = -1016,
        dataLengthExceedsMaximum = -1103,
        secureConnectionFailed = -1200,
        serverCertificateHasBadDate = -1201,
        serverCertificateUntrusted = -1202,
        serverCertificateHasUnknownRoot = -1203,
        serverCertificateNotYetValid = -1204,
        clientCertificateRejected = -1205,
    };

    /// `detail` is free text for debugging (it may carry server words) and is never logged;
    /// `explanation` is a few words of ours saying what happened, for log lines.
    explicit URLError(int code, std::string detail = {}, std::string explanation = {});

    int code() const noexcept { return code_; }
    const std::string& explanation() const noexcept { return explanation_; }

private:
    int code_;
    std::string explanation_;
};

} // namespace verdaquin
