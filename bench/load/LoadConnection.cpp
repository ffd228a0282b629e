#include "bench/load/LoadConnection.hpp"

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "bench/load/ChunkedDecoder.hpp"
#include "bench/load/HTTPText.hpp"

namespace verdaquin::load {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);
// Big enough for any head we expect and for a few TLS records of a download per read.
constexpr std::size_t kBufferSize = 64 * 1024;

[[noreturn]] void fail(boost::system::error_code ec, const char* what) { throw boost::system::system_error(ec, what); }
[[noreturn]] void fail(const char* what) { fail(asio::error::make_error_code(asio::error::invalid_argument), what); }
} // namespace

void LoadConnection::Registry::abortAll() {
    aborted_ = true;
    // close() does not touch the set, so iterating it here is safe.
    for (LoadConnection* connection : members_) connection->close();
}

LoadConnection::LoadConnection(asio::io_context& io, const Route& route, Registry* registry)
    : route_(&route), registry_(registry), stream_(io, *route.tls), buffer_(new char[kBufferSize]) {
    if (registry_) registry_->members_.insert(this);
}

LoadConnection::~LoadConnection() {
    if (registry_) registry_->members_.erase(this);
    close();
}

void LoadConnection::close() {
    boost::system::error_code ignored;
    open_ = false;
    stream_.next_layer().close(ignored);
}

asio::awaitable<void> LoadConnection::open() {
    if (registry_ && registry_->aborted()) fail(asio::error::operation_aborted, "aborted");
    auto& socket = stream_.next_layer();
    {
        auto [ec] = co_await socket.async_connect(route_->endpoint, awaitTuple);
        if (ec) fail(ec, "connect");
    }
    open_ = true;
    socket.set_option(tcp::no_delay(true));
    if (route_->viaProxy) {
        const std::string preface =
            "CONNECT " + route_->host + ":443 HTTP/1.1\r\nHost: " + route_->host + ":443\r\n\r\n";
        {
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(preface), awaitTuple);
            (void)n;
            if (ec) fail(ec, "CONNECT write");
        }
        std::size_t have = 0;
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer_.get() + have, kBufferSize - have),
                                                           awaitTuple);
            if (ec) fail(ec, "CONNECT answer");
            have += n;
            const std::string_view seen(buffer_.get(), have);
            const auto end = seen.find("\r\n\r\n");
            if (end == std::string_view::npos) {
                if (have == kBufferSize) fail("CONNECT answer too long");
                continue;
            }
            if (seen.size() < 12 || seen.substr(0, 7) != "HTTP/1." || seen.substr(9, 3) != "200")
                fail("CONNECT refused");
            // TLS starts with our ClientHello: the proxy has nothing more to say before it.
            if (end + 4 != have) fail("bytes after the CONNECT answer");
            break;
        }
    }
    SSL* ssl = stream_.native_handle();
    SSL_set_tlsext_host_name(ssl, route_->host.c_str());
    SSL_set1_host(ssl, route_->host.c_str());
    auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::client, awaitTuple);
    if (ec) fail(ec, "TLS handshake");
}

asio::awaitable<boost::system::error_code> LoadConnection::readSome() {
    if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (end_ == kBufferSize) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == kBufferSize) fail("response head too long");
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer_.get() + end_, kBufferSize - end_), awaitTuple);
    end_ += n;
    lastRead_ = std::chrono::steady_clock::now();
    co_return n > 0 ? boost::system::error_code() : ec;
}

asio::awaitable<void> LoadConnection::readMore() {
    const auto ec = co_await readSome();
    if (ec) {
        open_ = false;
        fail(ec, "read");
    }
}

void LoadConnection::noteEvents(std::string_view data, std::vector<TimePoint>* events) {
    if (!events) return;
    for (const char c : data) {
        if (c == '\n') {
            if (afterNewline_) events->push_back(lastRead_);
            afterNewline_ = !afterNewline_;
        } else if (c != '\r') {
            afterNewline_ = false;
        }
    }
}

asio::awaitable<ResponseSummary> LoadConnection::exchange(asio::const_buffer request, std::vector<TimePoint>* events) {
    {
        auto [ec, n] = co_await asio::async_write(stream_, request, awaitTuple);
        (void)n;
        if (ec) {
            open_ = false;
            fail(ec, "write");
        }
    }
    ResponseSummary response;
    std::uint64_t contentLength = 0;
    bool hasLength = false;
    bool chunked = false;
    for (;;) {
        std::size_t headEnd;
        while ((headEnd = pending().find("\r\n\r\n")) == std::string_view::npos) co_await readMore();
        const std::string_view head = pending().substr(0, headEnd + 2);
        if (head.size() < 12 || head.substr(0, 7) != "HTTP/1.") fail("not an HTTP/1.1 answer");
        response.status = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
        if (head[8] == '0') response.keepAlive = false;
        forEachHeader(head.substr(head.find("\r\n") + 2), [&](std::string_view name, std::string_view value) {
            if (equalsLowercase(name, "content-length")) {
                hasLength = parseDecimal(value, contentLength);
            } else if (equalsLowercase(name, "transfer-encoding")) {
                chunked = containsLowercase(value, "chunked");
            } else if (equalsLowercase(name, "connection")) {
                if (containsLowercase(value, "close")) response.keepAlive = false;
                if (containsLowercase(value, "keep-alive")) response.keepAlive = true;
            }
        });
        begin_ += headEnd + 4;
        if (response.status >= 200 || response.status == 101) break;
        hasLength = chunked = false; // an interim answer (100 Continue): the real one follows
    }
    afterNewline_ = false;

    if (response.status == 204 || response.status == 304) co_return response;
    if (chunked) {
        ChunkedDecoder decoder;
        for (;;) {
            while (begin_ != end_ && !decoder.done()) {
                const auto step = decoder.next(pending());
                begin_ += step.consumed;
                response.bodyBytes += step.data.size();
                noteEvents(step.data, events);
                if (decoder.failed()) {
                    open_ = false;
                    fail("bad chunked body");
                }
            }
            if (decoder.done()) break;
            co_await readMore();
        }
    } else if (hasLength) {
        for (;;) {
            const std::size_t take = static_cast<std::size_t>(
                std::min<std::uint64_t>(contentLength - response.bodyBytes, end_ - begin_));
            noteEvents(pending().substr(0, take), events);
            begin_ += take;
            response.bodyBytes += take;
            if (response.bodyBytes == contentLength) break;
            co_await readMore();
        }
    } else {
        // Delimited by the end of the stream.
        response.keepAlive = false;
        for (;;) {
            response.bodyBytes += end_ - begin_;
            noteEvents(pending(), events);
            begin_ = end_;
            const auto ec = co_await readSome();
            if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) break;
            if (ec) fail(ec, "read");
        }
        open_ = false;
    }
    co_return response;
}

} // namespace verdaquin::load
