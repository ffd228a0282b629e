// The upstream HTTP client on the proxy's hot path: keep-alive round trips through HTTPSession
// (sequential and 8 in flight), a streamed 1 MiB body, and the same round trip over a bare Asio
// socket as the baseline the session's overhead is read against. Plain HTTP on loopback, so
// the figures show the client's own cost rather than TLS.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "VerdaquinCore/HTTPClient/BackgroundTask.hpp"
#include "VerdaquinCore/HTTPClient/HTTPSession.hpp"

using namespace verdaquin;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

const std::string smallAnswer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n" +
                                std::string(100, 'x');
const std::string bigAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + std::string(1 << 20, 'y');

asio::awaitable<void> serveConnection(tcp::socket socket) {
    std::string buffer;
    for (;;) {
        auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        const bool big = buffer.compare(0, 9, "GET /big ") == 0;
        buffer.erase(0, n);
        auto [wec, w] = co_await asio::async_write(socket, asio::buffer(big ? bigAnswer : smallAnswer),
                                                   asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
    }
}

asio::awaitable<void> acceptLoop(tcp::acceptor* acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        socket.set_option(tcp::no_delay(true));
        verdaquin::startBackgroundTask(acceptor->get_executor(), serveConnection(std::move(socket)), "bench origin connection");
    }
}

// A keep-alive origin on its own thread.
struct Origin {
    asio::io_context io;
    tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
    std::thread thread;
    Origin() {
        verdaquin::startBackgroundTask(io.get_executor(), acceptLoop(&acceptor), "bench origin accept loop");
        thread = std::thread([this] { io.run(); });
    }
    ~Origin() {
        io.stop();
        thread.join();
    }
    std::string url(const char* path) const {
        return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + path;
    }
};

template <class T>
void runToEnd(asio::io_context& io, asio::awaitable<T> task) {
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, auto&&...) {
        done = true;
        if (e) std::rethrow_exception(e);
    });
    // An idle session leaves its loop without work (pooled sockets are not waited on), so the
    // loop may have stopped after the previous round.
    io.restart();
    while (!done) io.run_one();
}

asio::awaitable<std::size_t> sendSequential(std::shared_ptr<HTTPSession> session, std::string url, int count) {
    std::size_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        HTTPRequest r;
        r.url = url;
        r.headers = {{"Accept", "application/json"}, {"X-Request", "1"}};
        bytes += (co_await session->send(std::move(r))).body.size();
    }
    co_return bytes;
}

asio::awaitable<std::size_t> sendEightWide(std::shared_ptr<HTTPSession> session, std::string url, int rounds) {
    using namespace asio::experimental::awaitable_operators;
    std::size_t bytes = 0;
    for (int i = 0; i < rounds; ++i) {
        auto [a, b, c, d, e, f, g, h] =
            co_await (sendSequential(session, url, 1) && sendSequential(session, url, 1) &&
                      sendSequential(session, url, 1) && sendSequential(session, url, 1) &&
                      sendSequential(session, url, 1) && sendSequential(session, url, 1) &&
                      sendSequential(session, url, 1) && sendSequential(session, url, 1));
        bytes += a + b + c + d + e + f + g + h;
    }
    co_return bytes;
}

asio::awaitable<std::size_t> streamBody(std::shared_ptr<HTTPSession> session, std::string url) {
    HTTPRequest r;
    r.url = url;
    auto stream = co_await session->stream(std::move(r));
    std::size_t bytes = 0;
    while (auto chunk = co_await stream->next()) bytes += chunk->size();
    co_return bytes;
}

void BM_SessionSendKeepAlive(benchmark::State& state) {
    Origin origin;
    asio::io_context io;
    auto session = HTTPSession::create(io.get_executor());
    for (auto _ : state) runToEnd(io, sendSequential(session, origin.url("/small"), 1));
    state.SetItemsProcessed(state.iterations());
    session->shutdown();
}
BENCHMARK(BM_SessionSendKeepAlive)->UseRealTime();

void BM_SessionSendEightInFlight(benchmark::State& state) {
    Origin origin;
    asio::io_context io;
    auto session = HTTPSession::create(io.get_executor());
    for (auto _ : state) runToEnd(io, sendEightWide(session, origin.url("/small"), 1));
    state.SetItemsProcessed(state.iterations() * 8);
    session->shutdown();
}
BENCHMARK(BM_SessionSendEightInFlight)->UseRealTime();

void BM_SessionStream1MiB(benchmark::State& state) {
    Origin origin;
    asio::io_context io;
    auto session = HTTPSession::create(io.get_executor());
    for (auto _ : state) runToEnd(io, streamBody(session, origin.url("/big")));
    state.SetBytesProcessed(state.iterations() * (1 << 20));
    session->shutdown();
}
BENCHMARK(BM_SessionStream1MiB)->UseRealTime();

// Baseline: the same keep-alive exchange written and read by hand on one socket.
void BM_RawSocketKeepAlive(benchmark::State& state) {
    Origin origin;
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(origin.acceptor.local_endpoint());
    socket.set_option(tcp::no_delay(true));
    const std::string request =
        "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\nX-Request: 1\r\n\r\n";
    std::string buffer;
    for (auto _ : state) {
        asio::write(socket, asio::buffer(request));
        std::size_t head = asio::read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n");
        std::size_t need = head + 100;
        if (buffer.size() < need) asio::read(socket, asio::dynamic_buffer(buffer), asio::transfer_exactly(need - buffer.size()));
        buffer.erase(0, need);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSocketKeepAlive)->UseRealTime();

} // namespace
