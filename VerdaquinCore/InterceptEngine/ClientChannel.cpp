#include "VerdaquinCore/InterceptEngine/ClientChannel.hpp"

#include <algorithm>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "VerdaquinCore/InterceptEngine/AcknowledgedBytes.hpp"
#include "VerdaquinCore/InterceptEngine/Deadline.hpp"
#include "VerdaquinCore/InterceptEngine/HTTPHeadWriter.hpp"
#include "VerdaquinCore/Support/Log.hpp"

namespace verdaquin {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// ---------------------------------------------------------------------------------------------
// The loop's timer

ClientWaits::ClientWaits(asio::any_io_executor executor, std::chrono::milliseconds tick)
    : executor_(std::move(executor)), tick_(tick), timer_(std::in_place, executor_) {}

std::chrono::milliseconds ClientWaits::tickFor(std::initializer_list<std::chrono::milliseconds> limits) {
    const auto shortest = std::min(limits);
    return std::clamp(shortest / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(500));
}

void ClientWaits::add(ClientChannel* channel) {
    channel->waitSlot_ = channels_.size();
    channels_.push_back(channel);
    if (!ticking_) arm();
}

void ClientWaits::remove(ClientChannel* channel) {
    ClientChannel* last = channels_.back();
    channels_[channel->waitSlot_] = last;
    last->waitSlot_ = channel->waitSlot_;
    channels_.pop_back();
}

void ClientWaits::arm() {
    if (!timer_) return;
    ticking_ = true;
    timer_->expires_after(tick_);
    timer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->tick();
    });
}

void ClientWaits::tick() {
    ticking_ = false;
    if (channels_.empty()) return; // the next channel starts it again
    const auto now = ClientChannel::Clock::now();
    // A look never adds or removes a channel: closing one only cancels its operations.
    for (ClientChannel* channel : channels_) channel->look(now);
    arm();
}

void ClientWaits::drainIdle() {
    draining_ = true;
    for (ClientChannel* channel : channels_) channel->drainIdle();
}

void ClientWaits::shutdown() {
    timer_.reset();
    ticking_ = false;
}

// ---------------------------------------------------------------------------------------------
// The channel

ClientChannel::ClientChannel(asio::ip::tcp::socket socket, std::string leftover,
                             std::shared_ptr<asio::ssl::context> context, std::chrono::milliseconds writeStall,
                             std::shared_ptr<ClientWaits> waits)
    : context_(std::move(context))
    , stream_(std::move(socket), *context_, std::move(leftover))
    , writeStall_(writeStall)
    , waits_(std::move(waits)) {
    waits_->add(this);
}

ClientChannel::~ClientChannel() { waits_->remove(this); }

asio::awaitable<ClientChannel::Read> ClientChannel::read(asio::mutable_buffer into, Clock::time_point deadline,
                                                         bool idle) {
    Read read;
    if (idle && waits_->draining_) {
        read.outcome = Read::Outcome::draining;
        co_return read;
    }
    reading_ = true;
    readIdle_ = idle;
    readDeadline_ = deadline;
    readEnded_ = Read::Outcome::read;
    std::tie(read.error, read.bytes) = co_await stream_.read(into);
    reading_ = false;
    // Bytes that came as the timer gave up are still bytes: only an aborted read ran out.
    if (read.error == asio::error::operation_aborted && readEnded_ != Read::Outcome::read)
        read.outcome = readEnded_;
    co_return read;
}

asio::awaitable<bool> ClientChannel::write(std::string_view bytes) {
    if (!open_) co_return false;
    writing_ = true;
    writeLooked_ = false;
    auto [ec, n] = co_await stream_.write(asio::buffer(bytes.data(), bytes.size()));
    writing_ = false;
    if (writeStalled_) co_return false; // the timer closed the connection
    if (ec) {
        close();
        co_return false;
    }
    co_return true;
}

void ClientChannel::look(Clock::time_point now) {
    if (reading_ && readEnded_ == Read::Outcome::read && now >= readDeadline_) {
        readEnded_ = Read::Outcome::timedOut;
        cancelWaits();
    }
    if (!writing_ || !open_) return;
    // Progress is what the client's TCP acknowledges, dated when the timer sees it move; the
    // first look only takes the count, so a pause shorter than the limit is never a stall.
    const auto acknowledged = acknowledgedBytes(socket().native_handle());
    if (!writeLooked_ || acknowledged != acknowledged_) {
        writeLooked_ = true;
        acknowledged_ = acknowledged;
        writeProgress_ = now;
    } else if (now - writeProgress_ >= writeStall_) {
        log::engine().debug("front error:{}", "ClientWriteStall");
        writeStalled_ = true;
        close();
    }
}

void ClientChannel::drainIdle() {
    if (!reading_ || !readIdle_ || readEnded_ != Read::Outcome::read) return;
    readEnded_ = Read::Outcome::draining;
    cancelWaits();
}

void ClientChannel::cancelWaits() {
    boost::system::error_code ignored;
    socket().cancel(ignored);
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
    // The shutdown sends our close_notify, then reads until the client's arrives or the client
    // closes; a client that does neither is not waited for beyond the bound.
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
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
    co_await (sendCloseNotify(stream_) || expireAfter(closeNotifyWait));
    close();
}

asio::awaitable<void> ClientChannel::lingeringClose() {
    if (!open_) co_return;
    co_await (sendCloseNotify(stream_) || expireAfter(closeNotifyWait));
    if (!open_) co_return;
    boost::system::error_code ignored;
    socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    co_await (drain(socket()) || expireAfter(lingerTime));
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
