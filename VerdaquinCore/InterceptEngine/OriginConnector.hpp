#pragma once
// Opens the engine's own TCP connections to origins (splices and direct WebSocket tunnels) on the
// calling connection's event loop, with a connect time-out and the connect-to overrides applied,
// and never to the engine's own listener. A name's addresses race as they do for the HTTP client
// (connectRacing), so one address that never answers costs a quarter second, not the limit.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace verdaquin {

class LoopContext;

class OriginConnector {
public:
    struct Dialed {
        /// The connection, when one was made.
        std::optional<boost::asio::ip::tcp::socket> socket;
        /// Why there is none (timed_out when the connect limit passed first).
        boost::system::error_code error;
        /// Not dialled at all: an address the name stands for is the engine's own listener.
        bool ownListener = false;
    };

    /// Resolves host:port (after connect-to overrides; an address literal is taken as written)
    /// and connects within the origin connect limit. Never throws for a failure to connect.
    static boost::asio::awaitable<Dialed> dial(LoopContext& context, std::string host, std::uint16_t port);

    /// The same, throwing boost::system::system_error on failure or time-out (access_denied for
    /// the engine's own listener).
    static boost::asio::awaitable<boost::asio::ip::tcp::socket> connect(LoopContext& context, std::string host,
                                                                        std::uint16_t port);

    /// The cause of a failed dial in words, for the client's answer and the log: "connection
    /// refused", "unreachable", "timed out", "cannot resolve the name", or "cannot connect"
    /// with the system's text.
    static std::string describeFailure(const boost::system::error_code& error);
};

} // namespace verdaquin
