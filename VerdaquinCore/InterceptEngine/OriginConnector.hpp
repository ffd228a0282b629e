#pragma once
// Opens the engine's own TCP connections to origins (splices and direct WebSocket tunnels) on the
// calling connection's event loop, with a connect time-out and the connect-to overrides applied.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace verdaquin {

class LoopContext;

class OriginConnector {
public:
    /// Resolves and connects to host:port (after connect-to overrides) within the origin connect
    /// limit; throws boost::system::system_error on failure or time-out.
    static boost::asio::awaitable<boost::asio::ip::tcp::socket> connect(LoopContext& context, std::string host,
                                                                        std::uint16_t port);
};

} // namespace verdaquin
