#pragma once
// ConnectHandler: the front door of every accepted loopback connection. Reads the CONNECT head,
// answers it, then either intercepts the connection (TLS with the host's leaf, then the front
// HTTP handler) or splices it byte for byte to the origin. One coroutine per connection, on the
// connection's event loop.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace verdaquin {

class InterceptEngine;

class ConnectHandler {
public:
    /// Serves one accepted connection until it ends. `engine` outlives every connection: the
    /// engine shuts its loops down before it goes away.
    static boost::asio::awaitable<void> run(InterceptEngine* engine, boost::asio::ip::tcp::socket socket);
};

} // namespace verdaquin
