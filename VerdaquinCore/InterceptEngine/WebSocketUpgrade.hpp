#pragma once
// WebSocketUpgrade: what happens to a valid WebSocket handshake on an intercepted connection.
// The rules decide: a routed upgrade is bridged to a WebSocket opened through the routing proxy
// (the 101 answered here, then WebSocketBridgeHandler carries the frames); every other upgrade,
// and a routed one whose upstream cannot be opened, goes through the direct tunnel, where the
// origin answers the handshake itself. Runs on the connection's loop.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "VerdaquinCore/HTTP/HTTPHeaders.hpp"
#include "VerdaquinCore/InterceptEngine/RequestParser.hpp"

namespace verdaquin {

class ClientChannel;
class LoopContext;

class WebSocketUpgrade {
public:
    /// Serves the connection from the handshake on. `early`: client bytes after the head.
    static boost::asio::awaitable<void> run(LoopContext& context, ClientChannel& channel, std::string host,
                                            std::uint16_t port, RequestParser::Head head, std::string early);

    /// The client's headers passed to the routing proxy: all but the hop-by-hop ones, the
    /// handshake's own (Sec-WebSocket-*), Host and Content-Length.
    static HTTPHeaders forwardedHeaders(const HTTPHeaders& headers);
    /// Every offered subprotocol, in order, from all Sec-WebSocket-Protocol headers.
    static std::vector<std::string> offeredProtocols(const HTTPHeaders& headers);
};

} // namespace verdaquin
