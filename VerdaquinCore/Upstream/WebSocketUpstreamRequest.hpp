#pragma once
// WebSocketUpstreamRequest: what the engine asks the routing proxy to open when a client upgrades
// a routed request to a WebSocket. A plain value; any thread.

#include <string>
#include <vector>

#include "VerdaquinCore/HTTP/HTTPHeaders.hpp"

namespace verdaquin {

struct WebSocketUpstreamRequest {
    /// Origin host of the intercepted connection.
    std::string host;
    /// The client's request target, query included.
    std::string path;
    /// Client handshake headers to forward (hop-by-hop, Host, Content-Length and the
    /// Sec-WebSocket-* handshake names already removed by the caller).
    HTTPHeaders headers;
    /// Subprotocols the client offered, in order.
    std::vector<std::string> protocols;
};

} // namespace verdaquin
