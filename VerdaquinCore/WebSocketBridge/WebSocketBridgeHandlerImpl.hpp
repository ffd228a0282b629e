#pragma once
// Template definitions of WebSocketBridgeHandler; included by its header only.

#include <array>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "VerdaquinCore/WebSocketBridge/UTF8Repair.hpp"
#include "VerdaquinCore/WebSocketBridge/WebSocketFrameEncoder.hpp"

namespace verdaquin {

template <typename Stream>
boost::asio::awaitable<void> WebSocketBridgeHandler<Stream>::Signal::wait() {
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

template <typename Stream>
WebSocketBridgeHandler<Stream>::WebSocketBridgeHandler(Stream& client, std::shared_ptr<UpstreamWebSocket> upstream,
                                                       std::function<void()> closeClient, Limits limits)
    : client_(client)
    , upstream_(std::move(upstream))
    , closeClient_(std::move(closeClient))
    , limits_(limits)
    , decoder_(limits.maxFrameBytes)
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
        boost::asio::co_spawn(client_.get_executor(), closeUpstream(this->shared_from_this(), 1001),
                              boost::asio::detached);
    }
    endActions(true);
    writerEnded_ = true;
    outgoing_.clear();
    outgoingChanged_.notify();
    clientInactive();
    closeClient_();
}

// ---------------------------------------------------------------------------------------------
// Client -> upstream

template <typename Stream>
boost::asio::awaitable<void> WebSocketBridgeHandler<Stream>::readClient(std::shared_ptr<WebSocketBridgeHandler> self,
                                                                        std::string early) {
    std::string buffer = std::move(early);
    std::array<char, 16384> chunk;
    for (;;) {
        std::string_view pending(buffer);
        bool refused = false;
        while (!pending.empty() && !refused) {
            const auto result = self->decoder_.feed(pending);
            pending.remove_prefix(result.consumed);
            if (result.status == WebSocketFrameDecoder::Status::frame) {
                refused = !self->onFrame(self->decoder_.takeFrame());
            } else if (result.status == WebSocketFrameDecoder::Status::failed) {
                self->failureCode_ = self->decoder_.failureCode();
                self->failureReason_ = std::string(self->decoder_.failureReason());
                refused = true;
            }
        }
        buffer.clear();
        if (refused) {
            // What the client sent cannot be relayed: both sides learn why, and that is the end.
            self->draining_ = true;
            co_await finish(self, self->failureCode_, self->failureReason_, true);
            co_await drainClient(self);
            self->readerActive_ = false;
            self->clientInactive();
            self->closeClient_();
            co_return;
        }
        while (self->actionBytes_ > self->limits_.bufferedBytes && !self->actionsEnded_) co_await self->actionsDrained_.wait();
        if (self->clientGone_) break;

        auto [ec, n] = co_await self->client_.async_read_some(boost::asio::buffer(chunk),
                                                             boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) break;
        if (self->clientSentClose_) continue; // nothing counts after the client's close
        buffer.assign(chunk.data(), n);
    }
    self->readerActive_ = false;
    self->clientInactive();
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
    boost::asio::co_spawn(self->client_.get_executor(), closeWhenWaitEnds(self), boost::asio::detached);
    std::array<char, 16384> chunk;
    for (;;) {
        auto [ec, n] = co_await self->client_.async_read_some(boost::asio::buffer(chunk),
                                                             boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)n;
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
    if (!finished_ && !clientSentClose_) {
        finished_ = true;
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
    if (clientSentClose_) return true;
    switch (frame.opcode) {
    case Opcode::continuation:
        // The decoder refuses a continuation without a message in progress.
        if (!fragments_) return true;
        if (fragments_->size() + frame.payload.size() > limits_.maxMessageBytes) {
            failureCode_ = 1009;
            failureReason_ = "message too large";
            return false;
        }
        fragments_->append(frame.payload);
        if (frame.fin) {
            std::string whole = std::move(*fragments_);
            fragments_.reset();
            emit(fragmentIsText_, std::move(whole));
        }
        return true;
    case Opcode::text:
    case Opcode::binary:
        if (frame.fin) {
            emit(frame.opcode == Opcode::text, std::move(frame.payload));
        } else {
            fragments_ = std::move(frame.payload);
            fragmentIsText_ = frame.opcode == Opcode::text;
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

template <typename Stream> void WebSocketBridgeHandler<Stream>::emit(bool text, std::string payload) {
    Action action;
    action.kind = Action::Kind::message;
    action.message = text ? WebSocketMessage::text(repairingUTF8(payload)) : WebSocketMessage::binary(std::move(payload));
    enqueue(std::move(action));
}

template <typename Stream> void WebSocketBridgeHandler<Stream>::enqueue(Action action) {
    if (actionsEnded_) return;
    actionBytes_ += action.message.data.size() + action.payload.size();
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
        self->actionBytes_ -= std::min(self->actionBytes_, action.message.data.size() + action.payload.size());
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
        case Action::Kind::ping: {
            std::exception_ptr failure;
            try {
                co_await self->upstream_->ping();
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                co_await finish(self, 1011, "upstream ping failed", true);
                co_return;
            }
            // Answered only now: the client learns the whole path is alive, not just the proxy.
            self->sendToClient(WebSocketFrame::Opcode::pong, std::move(action.payload));
            break;
        }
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
        while (self->outgoingBytes_ > self->limits_.bufferedBytes && !self->writerEnded_)
            co_await self->outgoingDrained_.wait();
    }
}

template <typename Stream>
bool WebSocketBridgeHandler<Stream>::sendToClient(WebSocketFrame::Opcode opcode, std::string payload, bool isClose) {
    if (writerEnded_ || clientBroken_) return false;
    Outgoing frame{WebSocketFrameEncoder::header(opcode, payload.size()), std::move(payload), isClose};
    outgoingBytes_ += frame.payload.size();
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
        const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(frame.header),
                                                                boost::asio::buffer(frame.payload)};
        auto [ec, n] = co_await boost::asio::async_write(self->client_, buffers,
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)n;
        self->outgoingBytes_ -= std::min(self->outgoingBytes_, frame.payload.size());
        self->outgoingDrained_.notify();
        if (frame.isClose) self->closeWritten_ = true;
        if (ec) {
            self->clientBroken_ = true;
            self->outgoing_.clear();
            self->outgoingBytes_ = 0;
            break;
        }
    }
    self->writerEnded_ = true;
    self->clientClosing_.notify();
}

// ---------------------------------------------------------------------------------------------
// Teardown

template <typename Stream>
boost::asio::awaitable<void> WebSocketBridgeHandler<Stream>::finish(std::shared_ptr<WebSocketBridgeHandler> self,
                                                                    std::optional<std::uint16_t> code,
                                                                    std::string reason, bool closeUpstream) {
    if (self->finished_) co_return;
    self->finished_ = true;
    if (closeUpstream) co_await self->upstream_->close(code, reason);

    const bool queued =
        self->sendToClient(WebSocketFrame::Opcode::close, WebSocketFrameEncoder::closePayload(code, reason), true);
    while (queued && !self->closeWritten_ && !self->clientBroken_) co_await self->clientClosing_.wait();
    self->endActions(true);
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
