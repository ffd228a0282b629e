#pragma once
// ConnectHandler: the front door of every accepted loopback connection. Reads the CONNECT head,
// then either intercepts the connection (200 at once, then TLS with the host's leaf and the front
// HTTP handler; a client whose hello offers protocols without HTTP/1.1 is spliced instead) or
// splices it byte for byte to the origin (dialled first: 200 once connected, 502 with the cause
// otherwise, 400 for the proxy's own listener). One coroutine per connection, on the
// connection's event loop.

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
};

} // namespace verdaquin
