#pragma once
// VerdaquinAuthError: the one error of the account layer (sign-in, token refresh, wallet, and a
// handed-over session that fails validation), with the user-facing text the app shows and a
// one-line form for log lines. A plain value; any thread.

#include "VerdaquinCore/HTTPClient/URLError.hpp"

#include <exception>
#include <optional>
#include <string>

namespace verdaquin {

class VerdaquinAuthError : public std::exception {
public:
    enum class Kind {
        http,
        network,
        notSignedIn,
        denied,
        expired,
        rejected,
        malformedResponse,
        invalidAPIBase
    };

    /// The platform answered with a status the operation does not handle itself.
    static VerdaquinAuthError http(int status, std::optional<std::string> code = std::nullopt,
                                   std::optional<std::string> message = std::nullopt);
    /// The request failed in transport.
    static VerdaquinAuthError network(const URLError& error);
    static VerdaquinAuthError notSignedIn() { return VerdaquinAuthError(Kind::notSignedIn); }
    static VerdaquinAuthError denied() { return VerdaquinAuthError(Kind::denied); }
    static VerdaquinAuthError expired() { return VerdaquinAuthError(Kind::expired); }
    static VerdaquinAuthError rejected() { return VerdaquinAuthError(Kind::rejected); }
    static VerdaquinAuthError malformedResponse() { return VerdaquinAuthError(Kind::malformedResponse); }
    static VerdaquinAuthError invalidAPIBase() { return VerdaquinAuthError(Kind::invalidAPIBase); }

    Kind kind() const noexcept { return kind_; }
    /// `http` only (0 otherwise).
    int status() const noexcept { return status_; }
    /// `http` only: the platform's error code and message, when it sent non-empty ones.
    const std::optional<std::string>& code() const noexcept { return code_; }
    const std::optional<std::string>& message() const noexcept { return message_; }
    /// `network` only: the transport error's numeric code and its fixed description.
    int urlErrorCode() const noexcept { return urlErrorCode_; }
    const std::string& urlErrorDescription() const noexcept { return urlErrorDescription_; }

    /// The text shown to the user.
    const std::string& errorDescription() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    /// One line for the log: "http status=... code=... message=...", "network urlError=CODE
    /// DESCRIPTION", or the case name.
    std::string logDescription() const;

    friend bool operator==(const VerdaquinAuthError& a, const VerdaquinAuthError& b) {
        return a.kind_ == b.kind_ && a.status_ == b.status_ && a.code_ == b.code_ &&
               a.message_ == b.message_ && a.urlErrorCode_ == b.urlErrorCode_ &&
               a.urlErrorDescription_ == b.urlErrorDescription_;
    }

private:
    explicit VerdaquinAuthError(Kind kind);

    Kind kind_;
    int status_ = 0;
    std::optional<std::string> code_;
    std::optional<std::string> message_;
    int urlErrorCode_ = 0;
    std::string urlErrorDescription_;
    std::string description_;
};

/// A fixed, human-readable description of a URLError code. Derived from the code alone, never
/// from the transport's free text, so it cannot carry anything that was on the wire.
std::string describeURLErrorCode(int code);

} // namespace verdaquin
