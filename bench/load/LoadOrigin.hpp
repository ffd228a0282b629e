#pragma once
// LoadOrigin: the fast HTTPS origin the load tool measures against, on 127.0.0.1 with a
// system-chosen port unless given another address. HTTP/1.1 with keep-alive over asio::ssl;
// `threads` event loops, one thread each (the acceptor lives on the first and deals connections
// out round robin), so a connection lives on one loop and needs no locks. What it serves:
//   GET  /1k                            1 KiB body with Content-Length
//   POST /echo-size                     reads the body (Content-Length or chunked), answers its size
//   GET  /big?bytes=N                   N bytes with Content-Length, written from one shared block
//   GET  /sse?events=N&gap_us=G         text/event-stream, chunked, one flushed chunk per event,
//                                       the first at once and then one every G microseconds
// Anything else gets a 404. The constructor starts serving; the destructor stops the loops and
// drops every connection.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace verdaquin::load {

class LoadOrigin {
public:
    LoadOrigin(std::shared_ptr<boost::asio::ssl::context> tls, unsigned threads,
               const boost::asio::ip::tcp::endpoint& where = {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    ~LoadOrigin();
    LoadOrigin(const LoadOrigin&) = delete;
    LoadOrigin& operator=(const LoadOrigin&) = delete;

    std::uint16_t port() const { return port_; }
    /// Connections accepted so far (any thread): shows whether a proxy reuses its upstream ones.
    std::uint64_t acceptedConnections() const { return accepted_.load(std::memory_order_relaxed); }
    /// Requests that arrived in the routing proxy's layout ("/api.anthropic.com/v1/messages"):
    /// shows that routed requests really took the routing proxy.
    std::uint64_t routedRequests() const { return routed_.load(std::memory_order_relaxed); }

private:
    struct Loop;
    static boost::asio::awaitable<void> acceptLoop(LoadOrigin* self);

    std::shared_ptr<boost::asio::ssl::context> tls_;
    std::vector<std::unique_ptr<Loop>> loops_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::uint16_t port_ = 0;
    std::size_t next_ = 0;
    std::atomic<std::uint64_t> accepted_{0};
    std::atomic<std::uint64_t> routed_{0};
};

} // namespace verdaquin::load
