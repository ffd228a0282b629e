#pragma once
// LoadConnection: one keep-alive HTTPS connection of the load client, straight to the origin or
// through the proxy (a CONNECT preface, then TLS with the host as server name). It reads
// responses just far enough to find their ends (Content-Length, chunked or end of stream) into
// one reused buffer, and can note when each server-sent event arrives. Lives on the client's
// single event loop, like everything of the client.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace verdaquin::load {

/// How a mode reaches the origin.
struct Route {
    std::string name;                            ///< "direct", "intercepted", "spliced"
    boost::asio::ip::tcp::endpoint endpoint;     ///< the origin, or the proxy's listener
    bool viaProxy = false;                       ///< CONNECT host:443 first
    std::string host;                            ///< CONNECT target, server name, certificate name
    boost::asio::ssl::context* tls = nullptr;    ///< trusts the root that should sign what we see
};

struct ResponseSummary {
    int status = 0;
    std::uint64_t bodyBytes = 0;
    bool keepAlive = true;
};

using TimePoint = std::chrono::steady_clock::time_point;

class LoadConnection {
public:
    /// The connections of one measurement, so that a stuck one can be torn down from outside.
    class Registry {
    public:
        /// Closes every connection; later `open()`s fail at once.
        void abortAll();
        bool aborted() const { return aborted_; }

    private:
        friend class LoadConnection;
        std::unordered_set<LoadConnection*> members_;
        bool aborted_ = false;
    };

    LoadConnection(boost::asio::io_context& io, const Route& route, Registry* registry);
    ~LoadConnection();
    LoadConnection(const LoadConnection&) = delete;
    LoadConnection& operator=(const LoadConnection&) = delete;

    /// TCP connect, CONNECT preface when the route goes through the proxy, TLS handshake.
    /// Throws boost::system::system_error.
    boost::asio::awaitable<void> open();
    /// Writes `request` (a whole HTTP/1.1 request) and reads the answer; with `events`, notes
    /// the arrival time of each server-sent event (each blank line in the body). Throws
    /// boost::system::system_error; a connection that threw is not reusable.
    boost::asio::awaitable<ResponseSummary> exchange(boost::asio::const_buffer request,
                                                     std::vector<TimePoint>* events);
    void close();
    bool isOpen() const { return open_; }

private:
    boost::asio::awaitable<boost::system::error_code> readSome();
    boost::asio::awaitable<void> readMore();
    std::string_view pending() const { return {buffer_.get() + begin_, end_ - begin_}; }
    void noteEvents(std::string_view data, std::vector<TimePoint>* events);

    const Route* route_;
    Registry* registry_;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
    std::unique_ptr<char[]> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    TimePoint lastRead_{};
    bool afterNewline_ = false;
    bool open_ = false;
};

} // namespace verdaquin::load
