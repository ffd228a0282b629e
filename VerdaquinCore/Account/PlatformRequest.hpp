#pragma once
// The request step every platform account call shares (credential exchange, token refresh,
// wallet): send, collect the body, turn transport failures into VerdaquinAuthError::network, and
// log non-2xx answers. Log lines carry the URL path and status only; the credentials and tokens
// that travel in bodies and headers never reach them. Usable from any executor.

#include "VerdaquinCore/Account/VerdaquinAuthError.hpp"
#include "VerdaquinCore/HTTPClient/HTTPSession.hpp"
#include "VerdaquinCore/Support/Json.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace verdaquin {

/// The idle limit of platform requests: short, since a person or a token refresh waits on them
/// and the platform answers at once or not at all.
inline constexpr std::chrono::seconds platformIdleLimit{20};

/// A POST of `body` (compact, sorted keys) as JSON to `url`, accepting JSON.
HTTPRequest makePlatformJSONPost(std::string url, const Json& body);

/// Sends `request` and returns the whole answer, whatever its status. Throws
/// VerdaquinAuthError::network for transport failures (logged), malformedResponse when the
/// answer has no HTTP status; other failures pass unchanged. Resumes on the caller's executor.
boost::asio::awaitable<HTTPResponse> sendPlatformRequest(std::shared_ptr<HTTPSession> session,
                                                         HTTPRequest request);

/// The error an answer the operation does not handle stands for: `denied` for the error code
/// "access_denied", `expired` for "expired_token", otherwise `http` with the status and the
/// body's non-empty "error" and "message" strings.
VerdaquinAuthError authErrorFromAnswer(int status, std::string_view body);

} // namespace verdaquin
