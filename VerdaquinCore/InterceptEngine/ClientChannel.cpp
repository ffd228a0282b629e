#include "VerdaquinCore/InterceptEngine/ClientChannel.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "VerdaquinCore/InterceptEngine/AcknowledgedBytes.hpp"
#include "VerdaquinCore/InterceptEngine/HTTPHeadWriter.hpp"
#include "VerdaquinCore/Support/Log.hpp"

namespace verdaquin {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

ClientChannel::ClientChannel(asio::ip::tcp::socket socket, std::string leftover,
                             std::shared_ptr<asio::ssl::context> context, std::chrono::milliseconds writeStall)
    : context_(std::move(context))
    , stream_(PrefixedStream(std::move(socket), std::move(leftover)), *context_)
    , writeStall_(writeStall) {}

namespace {

// Completes once the peer has acknowledged nothing for `limit`, or when cancelled. Progress is
// looked for every quarter of the limit and dated when it is seen, so a pause shorter than the
// limit is never taken for a stall and a stall is noticed at most half of it late. The first
// count is read at the first look, not at the start: nearly every write ends before then, and
// the kernel is not asked for anything on that path.
asio::awaitable<void> untilNoProgress(asio::ip::tcp::socket& socket, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::optional<std::uint64_t> acknowledged;
    bool counted = false;
    Clock::time_point progress = Clock::now();
    const auto step = std::max(limit / 4, std::chrono::milliseconds(1));
    for (;;) {
        timer.expires_at(std::min(Clock::now() + step, progress + limit));
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        const auto now = acknowledgedBytes(socket.native_handle());
        if (!counted || now != acknowledged) {
            counted = true;
            acknowledged = now;
            progress = Clock::now();
        } else if (Clock::now() - progress >= limit) {
            co_return;
        }
    }
}

} // namespace

asio::awaitable<bool> ClientChannel::write(std::string_view bytes) {
    if (!open_) co_return false;
    auto written = co_await (asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                                               asio::as_tuple(asio::use_awaitable)) ||
                             untilNoProgress(socket(), writeStall_));
    if (written.index() == 1) {
        log::engine().debug("front error:{}", "ClientWriteStall");
        writeStalled_ = true;
        close();
        co_return false;
    }
    if (std::get<0>(std::get<0>(written))) {
        close();
        co_return false;
    }
    co_return true;
}

void ClientChannel::close() {
    if (!open_) return;
    open_ = false;
    boost::system::error_code ignored;
    socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
}

namespace {

asio::awaitable<void> sendCloseNotify(ClientChannel::TLSStream& stream) {
    // Asio's shutdown sends our close_notify, then reads until the client's arrives or the
    // client closes; a client that does neither is not waited for beyond the bound.
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> expireAfter(asio::any_io_executor executor, std::chrono::milliseconds after) {
    asio::steady_timer timer(executor, after);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> drain(asio::ip::tcp::socket& socket) {
    char bytes[16384];
    std::size_t total = 0;
    while (total < (1u << 20)) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        total += n;
        if (ec) break;
    }
}

} // namespace

asio::awaitable<void> ClientChannel::gracefulClose() {
    if (!open_) co_return;
    co_await (sendCloseNotify(stream_) || expireAfter(socket().get_executor(), closeNotifyWait));
    close();
}

asio::awaitable<void> ClientChannel::lingeringClose() {
    if (!open_) co_return;
    co_await (sendCloseNotify(stream_) || expireAfter(socket().get_executor(), closeNotifyWait));
    if (!open_) co_return;
    boost::system::error_code ignored;
    socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    co_await (drain(socket()) || expireAfter(socket().get_executor(), lingerTime));
    close();
}

asio::awaitable<void> writePlainResponse(ClientChannel& channel, int status, std::string_view text, bool keepAlive) {
    HTTPHeadWriter head = HTTPHeadWriter::response(status);
    head.header("Content-Type", "text/plain; charset=utf-8");
    head.header("Content-Length", std::to_string(text.size()));
    if (!keepAlive) head.header("Connection", "close");
    std::string out = std::move(head).finish();
    out += text;
    co_await channel.write(out);
}

} // namespace verdaquin
