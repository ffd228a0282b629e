#pragma once
// The direct WebSocket tunnel: an upgrade request on an intercepted connection is replayed, with
// its headers unchanged, over the engine's own TLS connection to the origin, and from then on
// bytes are relayed both ways, so the origin itself answers the handshake. Runs on the client
// connection's event loop.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "VerdaquinCore/InterceptEngine/RequestParser.hpp"

namespace verdaquin {

class ClientChannel;
class LoopContext;

class WebSocketTunnel {
public:
    /// What a tunnel carried, for its access line.
    struct Relayed {
        /// The origin was reached and took the handshake.
        bool opened = false;
        /// Bytes from the client to the origin (the handshake included) and back.
        std::uint64_t up = 0;
        std::uint64_t down = 0;
    };

    /// `early`: client bytes that arrived after the handshake head; they follow it to the origin.
    static boost::asio::awaitable<Relayed> run(LoopContext& context, ClientChannel& channel, std::string host,
                                            std::uint16_t port, RequestParser::Head head, std::string early);

    /// The handshake as replayed to the origin: request line (always HTTP/1.1), every header as
    /// received, blank line.
    static std::string handshakeText(const RequestParser::Head& head);
};

} // namespace verdaquin
