#pragma once
// ConnectHandler: the front door of every accepted loopback connection. Reads the CONNECT head,
// answers it, then either intercepts the connection (TLS with the host's leaf, then the front
// HTTP handler) or splices it byte for byte to the origin. One coroutine per connection, on the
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
