#pragma once
// The only ways an intercepted HTTP request leaves the system: through the routing proxy
// (sendViaRoutingProxy) or straight to the origin (sendDirect). Both hand back the response head as soon
// as it arrives and the body as a stream of chunks. Requests are awaited on the event loop of the
// client connection they serve; the body stream belongs to that loop.

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "VerdaquinCore/Account/DeviceSession.hpp"
#include "VerdaquinCore/HTTPClient/HTTPSession.hpp"

namespace verdaquin {

struct UpstreamRequest {
    /// Origin host as the client connected to it (lower-case).
    std::string host;
    std::string method;
    /// Request target exactly as the client sent it: path plus query.
    std::string path;
    /// Client request headers, hop-by-hop headers already removed.
    HTTPHeaders headers;
    /// Complete request body; null or empty: none.
    std::shared_ptr<const RequestBody> body;
};

/// Which server answered a request, as the transport reports it.
enum class UpstreamRoute { routingProxy, origin };

struct UpstreamResponse {
    int status = 0;
    /// sendViaRoutingProxy without a stored session goes to the origin: the caller must not mistake that
    /// answer for the routing proxy's (nor resend the request to the origin after it).
    UpstreamRoute route = UpstreamRoute::origin;
    /// Response headers, hop-by-hop headers removed.
    HTTPHeaders headers;
    /// The body; ends normally at its end or throws the transfer's URLError.
    std::unique_ptr<HTTPStream> body;

    /// The routing proxy refused the device token: 401 with "x-verdaquin-error" valued
    /// "unauthenticated" (any letter case).
    bool isUnauthenticated() const;
};

/// Thrown by sendViaRoutingProxy when it sent the request to the origin (no session stored) and that
/// failed: the request may have reached the origin, so it must not be sent there again.
/// `cause` is the origin's error as sendDirect threw it.
class DirectSendFailure : public std::exception {
public:
    explicit DirectSendFailure(std::exception_ptr cause) : cause_(std::move(cause)) {}
    const char* what() const noexcept override { return "direct send failed"; }
    const std::exception_ptr& cause() const { return cause_; }

private:
    std::exception_ptr cause_;
};

/// How one request is sent: on which HTTP session (the one of the loop the request is awaited
/// on, so the transfer and the client connection share a thread), and with the device session
/// the caller read for this request (read once, handed down).
struct UpstreamCall {
    std::shared_ptr<HTTPSession> http;
    /// The stored device session; nothing when signed out.
    std::optional<DeviceSession> session;
};

class Upstreams {
public:
    virtual ~Upstreams() = default;
    /// Through the routing proxy (or to the origin when `call` carries no session: then the
    /// answer's route is `origin` and a failure is thrown as DirectSendFailure). The request is
    /// shared so that a fail-open can send the same one again without copying its body.
    virtual boost::asio::awaitable<UpstreamResponse> sendViaRoutingProxy(std::shared_ptr<const UpstreamRequest> request,
                                                                UpstreamCall call) = 0;
    /// Straight to the origin on the default HTTPS port.
    virtual boost::asio::awaitable<UpstreamResponse> sendDirect(std::shared_ptr<const UpstreamRequest> request,
                                                                UpstreamCall call) = 0;
};

} // namespace verdaquin
