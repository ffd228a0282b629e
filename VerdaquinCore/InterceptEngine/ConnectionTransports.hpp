#pragma once
// The ways out a connection has, as plain handles: the upstream HTTP transport, the WebSocket
// connector, the TLS context and address overrides for the engine's own origin connections, and
// the byte accounts bodies and WebSocket messages share. The engine fills one in when it starts
// and each loop's LoopContext keeps a copy; a test puts its own transport in a field. The objects
// behind the handles may be used from any engine loop at once.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "VerdaquinCore/HTTPClient/ConnectTo.hpp"
#include "VerdaquinCore/HTTP/SpoolBudget.hpp"
#include "VerdaquinCore/Upstream/Upstreams.hpp"
#include "VerdaquinCore/Upstream/WebSocketConnector.hpp"
#include "VerdaquinCore/WebSocketBridge/WebSocketMessageBudget.hpp"

namespace verdaquin {

struct ConnectionTransports {
    std::shared_ptr<Upstreams> upstreams;
    /// Opens WebSockets through the routing proxy.
    std::shared_ptr<WebSocketConnector> webSockets;
    /// The bytes of unfinished WebSocket messages all bridges may hold together.
    std::shared_ptr<WebSocketMessageBudget> webSocketMessageBudget;
    /// For the engine's own TLS connections to origins (sharedUpstreamTLSContext: system roots
    /// plus extra roots, ALPN "http/1.1", peer verification).
    std::shared_ptr<boost::asio::ssl::context> clientTLS;
    /// The account all spooled request bodies of the engine share.
    std::shared_ptr<SpoolBudget> spoolBudget;
    /// Connect to ADDR:PORT whenever HOST:PORT is meant.
    std::vector<ConnectTo> connectTo;

    /// Where to connect for host:port once the connect-to overrides are applied.
    std::pair<std::string, std::uint16_t> connectAddress(const std::string& host, std::uint16_t port) const;
};

} // namespace verdaquin
