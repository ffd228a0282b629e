#pragma once
// WebSocketConnector: opens the routing proxy's WebSocket for a routed upgrade. The engine holds
// one for all its loops; connect() is awaited on the client connection's event loop, and the
// socket it returns belongs to that loop.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "VerdaquinCore/Upstream/UpstreamWebSocket.hpp"
#include "VerdaquinCore/Upstream/WebSocketUpstreamRequest.hpp"

namespace verdaquin {

class WebSocketConnector {
public:
    virtual ~WebSocketConnector() = default;
    /// Throws WebSocketConnectError, VerdaquinAuthError (token) or URLError (transport).
    virtual boost::asio::awaitable<std::shared_ptr<UpstreamWebSocket>> connect(WebSocketUpstreamRequest request) = 0;
};

} // namespace verdaquin
