#include "VerdaquinCore/HTTPClient/BackgroundTask.hpp"
#include "bench/load/LoadOrigin.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bench/load/ChunkedDecoder.hpp"
#include "bench/load/HTTPText.hpp"

namespace verdaquin::load {

namespace asio = boost::asio;
using asio::ip::tcp;
using Stream = asio::ssl::stream<tcp::socket>;

struct LoadOrigin::Loop {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::thread thread;
};

namespace {

constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBufferSize = 64 * 1024;

// Bytes read from one connection and not yet used; compacted only when the free end runs out.
struct InputBuffer {
    std::unique_ptr<char[]> bytes{new char[kBufferSize]};
    std::size_t begin = 0;
    std::size_t end = 0;

    std::string_view pending() const { return {bytes.get() + begin, end - begin}; }
    void consume(std::size_t n) { begin += n; }
    bool full() const { return begin == 0 && end == kBufferSize; }
    asio::mutable_buffer prepare() {
        if (begin == end) {
            begin = end = 0;
        } else if (end == kBufferSize) {
            std::memmove(bytes.get(), bytes.get() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        return asio::buffer(bytes.get() + end, kBufferSize - end);
    }
};

struct RequestHead {
    std::string_view method;
    std::string_view target;
    std::uint64_t contentLength = 0;
    bool chunked = false;
    bool close = false;
    bool expectContinue = false;
};

bool parseRequestHead(std::string_view head, RequestHead& out) {
    const auto lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 <= sp1) return false;
    out.method = line.substr(0, sp1);
    out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    bool ok = true;
    forEachHeader(head.substr(lineEnd + 2), [&](std::string_view name, std::string_view value) {
        if (equalsLowercase(name, "content-length")) {
            ok = ok && parseDecimal(value, out.contentLength);
        } else if (equalsLowercase(name, "transfer-encoding")) {
            out.chunked = containsLowercase(value, "chunked");
        } else if (equalsLowercase(name, "connection")) {
            out.close = containsLowercase(value, "close");
        } else if (equalsLowercase(name, "expect")) {
            out.expectContinue = containsLowercase(value, "100-continue");
        }
    });
    return ok;
}

// The number after "name=" in the target's query, or `fallback`.
std::uint64_t queryNumber(std::string_view target, std::string_view name, std::uint64_t fallback) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return fallback;
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=') {
            std::uint64_t value = 0;
            if (parseDecimal(pair.substr(name.size() + 1), value)) return value;
            return fallback;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return fallback;
}

const std::string& oneKiBResponse() {
    static const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                        "Content-Length: 1024\r\n\r\n" +
                                        std::string(1024, 'a');
    return response;
}

const std::string& bigBlock() {
    static const std::string block(256 * 1024, 'x');
    return block;
}

asio::awaitable<bool> writeAll(Stream* stream, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(bytes.data(), bytes.size()), awaitTuple);
    (void)n;
    co_return !ec;
}

// Reads and drops the request body; its size, or nothing when the connection failed.
asio::awaitable<std::optional<std::uint64_t>> drainBody(Stream* stream, InputBuffer* in, bool chunked,
                                                        std::uint64_t contentLength) {
    std::uint64_t size = 0;
    if (!chunked) {
        for (;;) {
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(contentLength - size, in->pending().size()));
            in->consume(take);
            size += take;
            if (size == contentLength) co_return size;
            auto [ec, n] = co_await stream->async_read_some(in->prepare(), awaitTuple);
            if (ec) co_return std::nullopt;
            in->end += n;
        }
    }
    ChunkedDecoder decoder;
    for (;;) {
        while (!in->pending().empty() && !decoder.done()) {
            const auto step = decoder.next(in->pending());
            in->consume(step.consumed);
            size += step.data.size();
            if (decoder.failed()) co_return std::nullopt;
        }
        if (decoder.done()) co_return size;
        auto [ec, n] = co_await stream->async_read_some(in->prepare(), awaitTuple);
        if (ec) co_return std::nullopt;
        in->end += n;
    }
}

asio::awaitable<bool> writeBig(Stream* stream, std::uint64_t bytes) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(bytes) + "\r\n\r\n";
    if (!co_await writeAll(stream, head)) co_return false;
    const std::string& block = bigBlock();
    while (bytes > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, block.size()));
        if (!co_await writeAll(stream, std::string_view(block).substr(0, n))) co_return false;
        bytes -= n;
    }
    co_return true;
}

asio::awaitable<bool> writeEvents(Stream* stream, std::uint64_t events, std::uint64_t gapMicroseconds) {
    static constexpr std::string_view head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                             "Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n";
    if (!co_await writeAll(stream, head)) co_return false;
    asio::steady_timer gap(stream->get_executor());
    for (std::uint64_t i = 0; i < events; ++i) {
        if (i > 0) {
            gap.expires_after(std::chrono::microseconds(gapMicroseconds));
            auto [ec] = co_await gap.async_wait(awaitTuple);
            if (ec) co_return false;
        }
        char payload[64];
        const int size = std::snprintf(payload, sizeof payload, "data: event %llu\n\n", static_cast<unsigned long long>(i));
        char frame[96];
        const int n = std::snprintf(frame, sizeof frame, "%x\r\n%s\r\n", static_cast<unsigned>(size), payload);
        if (!co_await writeAll(stream, std::string_view(frame, static_cast<std::size_t>(n)))) co_return false;
    }
    co_return co_await writeAll(stream, "0\r\n\r\n");
}

void closeSocket(Stream& stream) {
    boost::system::error_code ignored;
    stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream.next_layer().close(ignored);
}

asio::awaitable<void> serveConnection(std::shared_ptr<asio::ssl::context> tls, tcp::socket socket,
                                      std::atomic<std::uint64_t>* routed) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    Stream stream(std::move(socket), *tls);
    {
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, awaitTuple);
        if (ec) co_return;
    }
    InputBuffer in;
    for (;;) {
        std::size_t headEnd;
        while ((headEnd = in.pending().find("\r\n\r\n")) == std::string_view::npos) {
            if (in.full()) {
                closeSocket(stream);
                co_return;
            }
            auto [ec, n] = co_await stream.async_read_some(in.prepare(), awaitTuple);
            if (ec) {
                closeSocket(stream);
                co_return;
            }
            in.end += n;
        }
        RequestHead head;
        if (!parseRequestHead(in.pending().substr(0, headEnd + 4), head)) {
            co_await writeAll(&stream, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            closeSocket(stream);
            co_return;
        }
        // The head's views point into the input buffer: take what the answer needs before the
        // body is read over it.
        const std::string_view path = head.target.substr(0, head.target.find('?'));
        enum class Kind { oneKiB, echoSize, big, events, notFound } kind = Kind::notFound;
        if (head.method == "GET" && path == "/1k") kind = Kind::oneKiB;
        else if (head.method == "POST" && path == "/echo-size") kind = Kind::echoSize;
        else if (head.method == "GET" && path == "/big") kind = Kind::big;
        else if (head.method == "GET" && path == "/sse") kind = Kind::events;
        // The same API call as the origin sees it and as the routing proxy sees it (this server
        // plays both): 1 KiB back either way.
        else if (head.method == "POST" && path == "/v1/messages") kind = Kind::oneKiB;
        else if (head.method == "POST" && path == "/api.anthropic.com/v1/messages") {
            kind = Kind::oneKiB;
            routed->fetch_add(1, std::memory_order_relaxed);
        }
        const std::uint64_t bigBytes = queryNumber(head.target, "bytes", 1 << 20);
        const std::uint64_t events = queryNumber(head.target, "events", 10);
        const std::uint64_t gap = queryNumber(head.target, "gap_us", 10000);
        const bool close = head.close;
        const bool chunked = head.chunked;
        const std::uint64_t contentLength = head.contentLength;
        in.consume(headEnd + 4);

        if (head.expectContinue && !co_await writeAll(&stream, "HTTP/1.1 100 Continue\r\n\r\n")) break;
        const auto bodySize = co_await drainBody(&stream, &in, chunked, contentLength);
        if (!bodySize) break;

        bool ok = false;
        switch (kind) {
        case Kind::oneKiB:
            ok = co_await writeAll(&stream, oneKiBResponse());
            break;
        case Kind::echoSize: {
            const std::string size = std::to_string(*bodySize);
            ok = co_await writeAll(&stream, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                                std::to_string(size.size()) + "\r\n\r\n" + size);
            break;
        }
        case Kind::big:
            ok = co_await writeBig(&stream, bigBytes);
            break;
        case Kind::events:
            ok = co_await writeEvents(&stream, events, gap);
            break;
        case Kind::notFound:
            ok = co_await writeAll(&stream, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            break;
        }
        if (!ok || close) break;
    }
    closeSocket(stream);
}

} // namespace

LoadOrigin::LoadOrigin(std::shared_ptr<asio::ssl::context> tls, unsigned threads, const tcp::endpoint& where)
    : tls_(std::move(tls)) {
    // Tickets are never used by the load client (every new connection is a full handshake);
    // sending them would only cost the origin CPU on the shared cores.
    SSL_CTX_set_num_tickets(tls_->native_handle(), 0);
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) loops_.push_back(std::make_unique<Loop>());
    acceptor_ = std::make_unique<tcp::acceptor>(loops_.front()->context);
    acceptor_->open(where.protocol());
    acceptor_->set_option(tcp::acceptor::reuse_address(true));
    // The proxy is started as a child later; it must not inherit the listening socket.
    ::fcntl(acceptor_->native_handle(), F_SETFD, FD_CLOEXEC);
    acceptor_->bind(where);
    acceptor_->listen(4096);
    port_ = acceptor_->local_endpoint().port();
    verdaquin::startBackgroundTask(loops_.front()->context.get_executor(), acceptLoop(this), "load origin accept loop");
    for (auto& loop : loops_) loop->thread = std::thread([l = loop.get()] { l->context.run(); });
}

LoadOrigin::~LoadOrigin() {
    for (auto& loop : loops_) loop->context.stop();
    for (auto& loop : loops_) loop->thread.join();
    acceptor_.reset();
    loops_.clear();
}

asio::awaitable<void> LoadOrigin::acceptLoop(LoadOrigin* self) {
    for (;;) {
        Loop& loop = *self->loops_[self->next_++ % self->loops_.size()];
        auto [ec, socket] = co_await self->acceptor_->async_accept(loop.context, awaitTuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors or a connection reset before it was taken: wait a little.
            asio::steady_timer pause(self->acceptor_->get_executor(), std::chrono::milliseconds(5));
            co_await pause.async_wait(awaitTuple);
            continue;
        }
        self->accepted_.fetch_add(1, std::memory_order_relaxed);
        verdaquin::startBackgroundTask(loop.context.get_executor(),
                                       serveConnection(self->tls_, std::move(socket), &self->routed_),
                                       "load origin connection");
    }
}

} // namespace verdaquin::load
