#pragma once
// ConnectHandler: the front door of every connection the engine accepts. A connection to the
// proxy listener starts with a CONNECT head: a covered host is intercepted (200 at once, then TLS
// with the host's leaf and the front HTTP handler; a client whose hello offers protocols without
// HTTP/1.1 is spliced instead), any other is spliced byte for byte to the origin (dialled first:
// 200 once connected, 502 with the cause otherwise, 400 for the proxy's own listener). A
// connection the capture redirected to us has no head: its client hello names the host, and the
// same interception or a splice to its original destination follows. One coroutine per
// connection, on the connection's event loop.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace verdaquin {

class LoopContext;
struct ConnectionTrace;

class ConnectHandler {
public:
    /// Serves one accepted connection until it ends, keeping `trace` up to date. The context
    /// outlives every connection it launched.
    static boost::asio::awaitable<void> run(LoopContext& context, boost::asio::ip::tcp::socket socket,
                                            std::shared_ptr<ConnectionTrace> trace);

    /// Serves one connection the capture redirected to us, whose client was connecting to
    /// `destination`. Its client hello decides, as a CONNECT's host does: a covered server name
    /// on port 443 is intercepted with the bytes already read replayed (spliced instead when
    /// the client speaks only other protocols); anything else, and every connection of a user
    /// not `served`, is spliced to `destination` itself. A client that sends no complete hello
    /// within the TLS-handshake limit is spliced with what it sent.
    static boost::asio::awaitable<void> runCaptured(LoopContext& context, boost::asio::ip::tcp::socket socket,
                                                    boost::asio::ip::tcp::endpoint destination, bool served,
                                                    std::shared_ptr<ConnectionTrace> trace);
};

} // namespace verdaquin
