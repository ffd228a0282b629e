#pragma once
// Template definitions of WebSocketBridgeHandler; included by its header only.

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "VerdaquinCore/HTTPClient/BackgroundTask.hpp"
#include "VerdaquinCore/Support/Log.hpp"
#include "VerdaquinCore/WebSocketBridge/UTF8Repair.hpp"
#include "VerdaquinCore/WebSocketBridge/WebSocketFrameEncoder.hpp"

namespace verdaquin {

template <typename Stream>
boost::asio::awaitable<void> WebSocketBridgeHandler<Stream>::Signal::wait() {
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

template <typename Stream>
WebSocketBridgeHandler<Stream>::WebSocketBridgeHandler(Stream& client, std::shared_ptr<UpstreamWebSocket> upstream,
                                                       std::function<void()> closeClient, Limits limits,
                                                       std::string host)
    : client_(client)
    , upstream_(std::move(upstream))
    , closeClient_(std::move(closeClient))
    , limits_(std::move(limits))
    , host_(std::move(host))
    , decoder_(limits_.maxFrameBytes)
    , actionsChanged_(client.get_executor())
    , actionsDrained_(client.get_executor())
    , outgoingChanged_(client.get_executor())
    , outgoingDrained_(client.get_executor())
    , clientClosing_(client.get_executor())
    , closeWaitTimer_(client.get_executor()) {
    if (!closeClient_) {
        closeClient_ = [&client] {
            boost::system::error_code ignored;
            auto& socket = boost::beast::get_lowest_layer(client);
            socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        };
    }
}

template <typename Stream> WebSocketBridgeHandler<Stream>::~WebSocketBridgeHandler() { releaseFragments(); }

template <typename Stream>
boost::asio::awaitable<void> WebSocketBridgeHandler<Stream>::expireAfter(std::chrono::milliseconds limit) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

template <typename Stream>
boost::asio::awaitable<void> WebSocketBridgeHandler<Stream>::run(std::shared_ptr<WebSocketBridgeHandler> self,
                                                                 std::string early) {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (readClient(self, std::move(early)) && sendingSide(self) && receivingSide(self) && writeClient(self));
    self->closeClient_();
}

template <typename Stream> void WebSocketBridgeHandler<Stream>::abort() {
    if (!finished_) {
        finished_ = true;
        tally_.closeCode = 1001;
        startBackgroundTask(client_.get_executor(), closeUpstream(this->shared_from_this(), 1001),
                            "WebSocket bridge close for " + host_);
    }
    endActions(true);
    releaseFragments();
    writerEnded_ = true;
    outgoing_.clear();
    outgoingBytes_ = 0;
    outgoingChanged_.notify();
    clientInactive();
    closeClient_();
}

// ---------------------------------------------------------------------------------------------
// Client -> upstream

template <typename Stream>
boost::asio::awaitable<void> WebSocketBridgeHandler<Stream>::readClient(std::shared_ptr<WebSocketBridgeHandler> self,
                                                                        std::string early) {
    self->tally_.fromClient += early.size();
    std::string buffer = std::move(early);
    std::array<char, 16384> chunk;
    for (;;) {
        const bool refused = !co_await decodeFrames(self, std::move(buffer));
        buffer.clear();
        if (refused) {
            // What the client sent cannot be relayed: both sides learn why, and that is the end.
            self->draining_ = true;
            self->releaseFragments();
            co_await finish(self, self->failureCode_, self->failureReason_, true);
            co_await drainClient(self);
            self->readerActive_ = false;
            self->clientInactive();
            self->closeClient_();
            co_return;
        }
        while (self->actionsFull() && !self->actionsEnded_) co_await self->actionsDrained_.wait();
        if (self->clientGone_) break;

        auto [ec, n] = co_await self->client_.async_read_some(boost::asio::buffer(chunk),
                                                             boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) break;
        self->tally_.fromClient += n;
        if (self->clientSentClose_) continue; // nothing counts after the client's close
        buffer.assign(chunk.data(), n);
    }
    self->readerActive_ = false;
    self->clientInactive();
}

// One chunk may hold thousands of small frames: the queue is checked before each one, so it never
// grows past its bounds however the client cuts its frames.
template <typename Stream>
boost::asio::awaitable<bool> WebSocketBridgeHandler<Stream>::decodeFrames(std::shared_ptr<WebSocketBridgeHandler> self,
                                                                          std::string bytes) {
    std::string_view pending(bytes);
    while (!pending.empty()) {
        while (self->actionsFull() && !self->actionsEnded_) co_await self->actionsDrained_.wait();
        const auto result = self->decoder_.feed(pending);
        pending.remove_prefix(result.consumed);
        if (result.status == WebSocketFrameDecoder::Status::frame) {
            if (!self->onFrame(self->decoder_.takeFrame())) co_return false;
        } else if (result.status == WebSocketFrameDecoder::Status::failed) {
            self->failureCode_ = self->decoder_.failureCode();
            self->failureReason_ = std::string(self->decoder_.failureReason());
            co_return false;
        }
    }
    co_return true;
}

// After refusing what the client sent, the rest of it is still on its way (a refused frame may
// be megabytes long). Closing with those bytes unread makes the kernel answer with a reset, which
// can destroy the close frame before the client reads it; so the connection is half-closed
// after the close frame and what still arrives is read and dropped until the client ends its
// side or the close wait runs out.
template <typename Stream>
boost::asio::awaitable<void> WebSocketBridgeHandler<Stream>::drainClient(std::shared_ptr<WebSocketBridgeHandler> self) {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(self->client_).shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    self->closeWaitTimer_.expires_after(self->limits_.closeWait);
    startBackgroundTask(self->client_.get_executor(), closeWhenWaitEnds(self),
                        "WebSocket close wait for " + self->host_);
    std::array<char, 16384> chunk;
    for (;;) {
        auto [ec, n] = co_await self->client_.async_read_some(boost::asio::buffer(chunk),
                                                             boost::asio::as_tuple(boost::asio::use_awaitable));
        self->tally_.fromClient += n;
        if (ec) break;
    }
    self->closeWaitTimer_.cancel();
}

template <typename Stream>
boost::asio::awaitable<void> WebSocketBridgeHandler<Stream>::closeWhenWaitEnds(std::shared_ptr<WebSocketBridgeHandler> self) {
    auto [ec] = co_await self->closeWaitTimer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec) self->closeClient_();
}

// The client connection is gone: an open bridge closes the upstream with 1001 once what the
// client sent before is relayed, and writes nothing more to the client. A client that sent its
// close first gets that close handled as usual (its echo may still reach a half-closed client).
template <typename Stream> void WebSocketBridgeHandler<Stream>::clientInactive() {
    if (!clientGone_) {
        clientGone_ = true;
        closeWaitTimer_.cancel();
    }
    releaseFragments();
    if (!finished_ && !clientSentClose_) {
        finished_ = true;
        tally_.closeCode = 1001; // what the upstream is closed with
        Action end;
        end.kind = Action::Kind::end;
        enqueue(std::move(end));
        writerEnded_ = true;
        outgoingChanged_.notify();
    }
    endActions(false);
}

template <typename Stream> bool WebSocketBridgeHandler<Stream>::onFrame(WebSocketFrame frame) {
    using Opcode = WebSocketFrame::Opcode;
    // Once nothing more goes upstream, messages are not even reassembled.
    if (clientSentClose_ || (actionsEnded_ && !frame.isControl())) return true;
    switch (frame.opcode) {
    case Opcode::continuation:
        // The decoder refuses a continuation without a message in progress.
        if (!fragments_) return true;
        if (!chargeFragments(frame.payload.size())) return false;
        // A large message gets the address space of its cap at once: its pages are committed only
        // as they are written, and it is never copied while it grows (a doubling buffer briefly
        // holds its old and new copies, twice what the budget counts).
        if (const auto needed = fragments_->size() + frame.payload.size();
            needed > fragments_->capacity() && needed > largeMessageBytes)
            fragments_->reserve(limits_.maxMessageBytes);
        fragments_->append(frame.payload);
        if (frame.fin) {
            std::string whole = std::move(*fragments_);
            releaseFragments();
            emit(fragmentIsText_, std::move(whole));
        }
        return true;
    case Opcode::text:
    case Opcode::binary:
        if (frame.fin) {
            emit(frame.opcode == Opcode::text, std::move(frame.payload));
        } else {
            fragments_.emplace();
            fragmentIsText_ = frame.opcode == Opcode::text;
            if (!chargeFragments(frame.payload.size())) return false;
            *fragments_ = std::move(frame.payload);
        }
        return true;
    case Opcode::close: {
        clientSentClose_ = true;
        closeWaitTimer_.cancel();
        Action close;
        close.kind = Action::Kind::close;
        close.code = frame.closeCode();
        close.reason = repairingUTF8(frame.closeReason());
        enqueue(std::move(close));
        return true;
    }
    case Opcode::ping: {
        Action ping;
        ping.kind = Action::Kind::ping;
        ping.payload = std::move(frame.payload);
        enqueue(std::move(ping));
        return true;
    }
    case Opcode::pong:
        return true;
    }
    return true;
}

template <typename Stream> bool WebSocketBridgeHandler<Stream>::chargeFragments(std::size_t bytes) {
    const bool fits = fragments_->size() + bytes <= limits_.maxMessageBytes;
    if (fits && (!limits_.messageBudget || limits_.messageBudget->charge(bytes))) {
        if (limits_.messageBudget) fragmentsCharged_ += bytes;
        return true;
    }
    if (fits) {
        log::engine().info("WebSocket messages of all connections reached their budget of {} bytes; refusing one for "
                           "{} with 1009",
                           limits_.messageBudget->limit(), host_);
    }
    failureCode_ = 1009;
    failureReason_ = "message too large";
    return false;
}

template <typename Stream> void WebSocketBridgeHandler<Stream>::releaseFragments() {
    fragments_.reset();
    if (fragmentsCharged_ > 0) limits_.messageBudget->credit(fragmentsCharged_);
    fragmentsCharged_ = 0;
}

template <typename Stream> void WebSocketBridgeHandler<Stream>::emit(bool text, std::string payload) {
    Action action;
    action.kind = Action::Kind::message;
    action.message = text ? WebSocketMessage::text(repairingUTF8(payload)) : WebSocketMessage::binary(std::move(payload));
    enqueue(std::move(action));
}

template <typename Stream> void WebSocketBridgeHandler<Stream>::enqueue(Action action) {
    if (actionsEnded_) return;
    actionBytes_ += cost(action);
    actions_.push_back(std::move(action));
    actionsChanged_.notify();
}

// No more actions. At teardown what is still queued is dropped too: the upstream gets its close
// from the teardown itself.
template <typename Stream> void WebSocketBridgeHandler<Stream>::endActions(bool dropQueued) {
    actionsEnded_ = true;
    if (dropQueued) {
        actions_.clear();
        actionBytes_ = 0;
    }
    actionsChanged_.notify();
    actionsDrained_.notify();
}

template <typename Stream>
boost::asio::awaitable<void> WebSocketBridgeHandler<Stream>::sendingSide(std::shared_ptr<WebSocketBridgeHandler> self) {
    for (;;) {
        while (self->actions_.empty() && !self->actionsEnded_) co_await self->actionsChanged_.wait();
        if (self->actions_.empty()) co_return;
        Action action = std::move(self->actions_.front());
        self->actions_.pop_front();
        self->actionBytes_ -= std::min(self->actionBytes_, cost(action));
        self->actionsDrained_.notify();

        switch (action.kind) {
        case Action::Kind::message: {
            std::exception_ptr failure;
            try {
                co_await self->upstream_->send(std::move(action.message));
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                co_await finish(self, 1011, "upstream send failed", true);
                co_return;
            }
            break;
        }
        case Action::Kind::ping:
            if (!co_await relayPing(self, std::move(action.payload))) co_return;
            break;
        case Action::Kind::close: {
            co_await self->upstream_->close(action.code, action.reason);
            co_await finish(self, action.code, action.reason.value_or(std::string()), false);
            co_return;
        }
        case Action::Kind::end:
            co_await closeUpstream(self, 1001);
            co_return;
        }
    }
}

template <typename Stream>
boost::asio::awaitable<bool> WebSocketBridgeHandler<Stream>::relayPing(std::shared_ptr<WebSocketBridgeHandler> self,
                                                                       std::string payload) {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto limit = self->limits_.pingAnswer;
    const auto outcome = co_await (pingUpstream(self) || expireAfter(limit));
    if (outcome.index() == 1) {
        log::engine().info("routing proxy did not answer a WebSocket ping for {} within {:g} s; closing", self->host_,
                           std::chrono::duration<double>(limit).count());
        co_await finish(self, 1011, "upstream ping timeout", true);
        co_return false;
    }
    if (!std::get<0>(outcome)) {
        co_await finish(self, 1011, "upstream ping failed", true);
        co_return false;
    }
    // Answered only now: the client learns the whole path is alive, not just the proxy. Pongs
    // wait in the queue to the client like anything else, so a client that pings without
    // reading holds this side back.
    self->sendToClient(WebSocketFrame::Opcode::pong, std::move(payload));
    while (self->outgoingFull() && !self->writerEnded_) co_await self->outgoingDrained_.wait();
    co_return true;
}

template <typename Stream>
boost::asio::awaitable<bool>
WebSocketBridgeHandler<Stream>::pingUpstream(std::shared_ptr<WebSocketBridgeHandler> self) {
    bool answered = true;
    try {
        co_await self->upstream_->ping();
    } catch (...) {
        answered = false;
    }
    co_return answered;
}

template <typename Stream>
boost::asio::awaitable<void> WebSocketBridgeHandler<Stream>::closeUpstream(std::shared_ptr<WebSocketBridgeHandler> self,
                                                                           std::optional<std::uint16_t> code) {
    co_await self->upstream_->close(code, std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Upstream -> client

template <typename Stream>
boost::asio::awaitable<void> WebSocketBridgeHandler<Stream>::receivingSide(std::shared_ptr<WebSocketBridgeHandler> self) {
    for (;;) {
        std::optional<WebSocketEvent> event;
        try {
            event = co_await self->upstream_->receive();
        } catch (...) {
        }
        if (!event) {
            co_await finish(self, 1011, "upstream error", true);
            co_return;
        }
        if (const auto* close = event->asClose()) {
            co_await finish(self, close->code, close->reason.value_or(std::string()), false);
            co_return;
        }
        WebSocketMessage message = std::move(std::get<WebSocketMessage>(event->value));
        self->sendToClient(message.isText() ? WebSocketFrame::Opcode::text : WebSocketFrame::Opcode::binary,
                           std::move(message.data));
        while (self->outgoingFull() && !self->writerEnded_) co_await self->outgoingDrained_.wait();
    }
}

template <typename Stream>
bool WebSocketBridgeHandler<Stream>::sendToClient(WebSocketFrame::Opcode opcode, std::string payload, bool isClose) {
    if (writerEnded_ || clientBroken_) return false;
    Outgoing frame{WebSocketFrameEncoder::header(opcode, payload.size()), std::move(payload), isClose};
    outgoingBytes_ += cost(frame);
    outgoing_.push_back(std::move(frame));
    // The close frame is the last one the client gets.
    if (isClose) writerEnded_ = true;
    outgoingChanged_.notify();
    return true;
}

template <typename Stream>
boost::asio::awaitable<void> WebSocketBridgeHandler<Stream>::writeClient(std::shared_ptr<WebSocketBridgeHandler> self) {
    for (;;) {
        while (self->outgoing_.empty() && !self->writerEnded_) co_await self->outgoingChanged_.wait();
        if (self->outgoing_.empty()) break;
        Outgoing frame = std::move(self->outgoing_.front());
        self->outgoing_.pop_front();
        const std::size_t frameCost = cost(frame);
        const bool isClose = frame.isClose;
        const WriteOutcome outcome = co_await writeFrame(self, std::move(frame.header), std::move(frame.payload));
        self->outgoingBytes_ -= std::min(self->outgoingBytes_, frameCost);
        self->outgoingDrained_.notify();
        if (isClose) self->closeWritten_ = true;
        if (outcome != WriteOutcome::written) {
            self->clientBroken_ = true;
            self->outgoing_.clear();
            self->outgoingBytes_ = 0;
            // A client that stopped reading may go on sending: its reader ends only this way.
            if (outcome == WriteOutcome::stalled) self->closeClient_();
            break;
        }
    }
    self->writerEnded_ = true;
    self->clientClosing_.notify();
}

// Piece by piece, so that the limit is on progress, not on the time a large frame takes.
template <typename Stream>
boost::asio::awaitable<typename WebSocketBridgeHandler<Stream>::WriteOutcome>
WebSocketBridgeHandler<Stream>::writeFrame(std::shared_ptr<WebSocketBridgeHandler> self, std::string header,
                                           std::string payload) {
    using namespace boost::asio::experimental::awaitable_operators;
    const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(header), boost::asio::buffer(payload)};
    boost::beast::buffers_suffix<std::array<boost::asio::const_buffer, 2>> rest(buffers);
    while (boost::asio::buffer_size(rest) > 0) {
        auto written = co_await (boost::asio::async_write(self->client_, boost::beast::buffers_prefix(writePiece, rest),
                                                          boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                                 expireAfter(self->limits_.writeStall));
        if (written.index() == 1) co_return WriteOutcome::stalled;
        const auto [ec, n] = std::get<0>(written);
        if (ec) co_return WriteOutcome::failed;
        self->tally_.toClient += n;
        rest.consume(n);
    }
    co_return WriteOutcome::written;
}

// ---------------------------------------------------------------------------------------------
// Teardown

template <typename Stream>
boost::asio::awaitable<void> WebSocketBridgeHandler<Stream>::finish(std::shared_ptr<WebSocketBridgeHandler> self,
                                                                    std::optional<std::uint16_t> code,
                                                                    std::string reason, bool closeUpstream) {
    if (self->finished_) co_return;
    self->finished_ = true;
    self->tally_.closeCode = code;
    if (closeUpstream) co_await self->upstream_->close(code, reason);

    const bool queued =
        self->sendToClient(WebSocketFrame::Opcode::close, WebSocketFrameEncoder::closePayload(code, reason), true);
    while (queued && !self->closeWritten_ && !self->clientBroken_) co_await self->clientClosing_.wait();
    self->endActions(true);
    self->releaseFragments();
    if (self->draining_) co_return; // the reader ends the connection once the client's bytes are drained

    // RFC 6455 7.1.1: after a close the client did not start, give it a moment to answer with its
    // own before the connection goes, so it reads a clean closing handshake rather than a reset.
    if (self->readerActive_ && !self->clientSentClose_ && !self->clientGone_ && !self->clientBroken_) {
        self->closeWaitTimer_.expires_after(self->limits_.closeWait);
        co_await self->closeWaitTimer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    self->closeClient_();
}

} // namespace verdaquin
