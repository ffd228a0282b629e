#pragma once
// The words the access log uses for what happened to an intercepted request or WebSocket, one
// vocabulary for both, so a line reads without knowing the code: how it went out ("routed via
// routing proxy", "direct (pass-through)", "direct (signed out)", "failed open: routing proxy
// 503"), then what followed (", bridged", ", tunnelled", ", origin failed", ...). Plain values; any
// thread.

#include <exception>
#include <string>
#include <string_view>

namespace verdaquin {

/// How an intercepted request went out, as dispatch reports it.
enum class RequestRoute {
    /// Nothing was decided yet when the request ended.
    unanswered,
    /// The engine answered it itself (a doctor check).
    answeredHere,
    passThrough,
    routed,
    /// Sent to the origin because no session is stored.
    signedOut,
    /// Sent to the origin because the routing proxy could not be used.
    failedOpen,
};

/// What followed once it went out.
enum class RequestEnd {
    complete,
    /// The origin failed; the client got 502.
    originFailed,
    /// The answer's body failed after it had begun; the client got what had arrived, then a close.
    answerCutMidway,
};

/// Everything the access line says about how one request went.
struct RequestOutcome {
    RequestRoute route = RequestRoute::unanswered;
    /// For failedOpen: why, e.g. "routing proxy 503".
    std::string failOpenReason;
    RequestEnd end = RequestEnd::complete;
    /// A write to the client made no progress for the write-stall limit, which ended the connection.
    bool clientStoppedReading = false;
};

} // namespace verdaquin

namespace verdaquin::accessWords {

inline constexpr std::string_view routed = "routed via routing proxy";
inline constexpr std::string_view passThrough = "direct (pass-through)";
inline constexpr std::string_view signedOut = "direct (signed out)";
/// Nothing was decided yet when the connection ended.
inline constexpr std::string_view unanswered = "unanswered";

/// The words for `outcome`: "routed via routing proxy", "failed open: routing proxy 503, origin
/// failed", "direct (pass-through), answer cut midway, client stopped reading", ...
std::string describe(const RequestOutcome& outcome);

/// "failed open: " and why the routing proxy was not used, e.g. "routing proxy 503".
std::string failedOpen(std::string_view why);
/// The routing proxy answered `status`, which sends the request to the origin instead.
std::string routingProxyStatus(int status);
/// The routing proxy could not be used because of `failure` (connection, time-out, token).
std::string routingProxyError(const std::exception_ptr& failure);

/// Why a routed WebSocket could not be opened, in these words: `signedOut` when no session is
/// stored, "failed open: routing proxy 503" when the routing proxy refused the handshake, else
/// "failed open: routing proxy error: ...".
std::string webSocketOpenFailure(const std::exception_ptr& failure);

} // namespace verdaquin::accessWords
