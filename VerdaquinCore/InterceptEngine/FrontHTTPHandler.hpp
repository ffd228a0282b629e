#pragma once
// FrontHTTPHandler: serves the HTTP/1.1 requests of one intercepted connection. Completes the
// TLS handshake with the host's leaf, reads requests strictly one at a time in arrival order
// (pipelined bytes wait unparsed), collects each body (256 MiB at most; beyond the engine's
// spool threshold in an unlinked temporary file charged to the engine's spool budget, so large
// bodies do not stay in memory nor fill the disk; a body that cannot be stored or would go past
// the budget is answered with 503 and a close, one that stops arriving for the stall limit with
// 408), answers "Expect: 100-continue", hands each complete request to dispatch, and hands
// WebSocket upgrades to WebSocket interception.
// Runs as one coroutine on the connection's event loop.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace verdaquin {

class LoopContext;
struct ConnectionTrace;

class FrontHTTPHandler {
public:
    /// Largest request body accepted (2^28 bytes); one byte more is answered with 413.
    static constexpr std::uint64_t maxBodyBytes = 268435456;

    /// Serves the connection until it closes. `leftover`: bytes that followed the CONNECT head.
    static boost::asio::awaitable<void> serve(LoopContext& context, boost::asio::ip::tcp::socket socket,
                                              std::string leftover, std::shared_ptr<boost::asio::ssl::context> tls,
                                              std::string host, std::uint16_t port,
                                              std::shared_ptr<ConnectionTrace> trace);
};

} // namespace verdaquin
