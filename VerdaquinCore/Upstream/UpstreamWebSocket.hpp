#pragma once
// UpstreamWebSocket: an open WebSocket to the routing proxy at message level (send, ping,
// receive, close), as the WebSocket bridge drives it. An instance belongs to the event loop it
// was opened on: every operation is awaited there. One receive() at a time; send() and ping()
// may be awaited while a receive() is pending (the bridge's sending and receiving sides).

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "VerdaquinCore/Upstream/WebSocketEvent.hpp"
#include "VerdaquinCore/Upstream/WebSocketMessage.hpp"

namespace verdaquin {

class UpstreamWebSocket {
public:
    virtual ~UpstreamWebSocket() = default;

    /// The subprotocol the routing proxy accepted, if any.
    virtual const std::optional<std::string>& negotiatedProtocol() const = 0;

    /// Sends one whole message. Throws URLError when the socket failed or is closed.
    virtual boost::asio::awaitable<void> send(WebSocketMessage message) = 0;

    /// Sends a ping and returns once its pong has arrived. Pongs are read by receive(), so one
    /// must be pending meanwhile. Throws URLError when the socket fails or closes first.
    virtual boost::asio::awaitable<void> ping() = 0;

    /// The next message, or the routing proxy's close. Throws URLError when the socket failed
    /// without a close from the routing proxy.
    virtual boost::asio::awaitable<WebSocketEvent> receive() = 0;

    /// Starts the closing handshake and returns without waiting for it; never throws; later
    /// calls do nothing. None, 1005, 1006 and 1015 (never sent on the wire) send 1000.
    virtual boost::asio::awaitable<void> close(std::optional<std::uint16_t> code, std::optional<std::string> reason) = 0;
};

} // namespace verdaquin
