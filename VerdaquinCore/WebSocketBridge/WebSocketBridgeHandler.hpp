#pragma once
// WebSocketBridgeHandler: after a routed WebSocket upgrade, carries traffic between the client's
// WebSocket frames and the routing proxy's WebSocket (UpstreamWebSocket). It reassembles
// fragmented client messages, relays client pings as upstream pings and answers them only once
// the upstream pong arrived, maps closes both ways, and tears both sides down exactly once,
// whichever side ends or fails first.
//
// The client side is any Asio stream (AsyncReadStream + AsyncWriteStream) over the decrypted
// connection, such as the engine's asio::ssl::stream<PrefixedStream>. Everything runs on the
// connection's event loop, which must also be the loop the upstream socket was opened on: the
// client reader, the sending side (client -> upstream), the receiving side (upstream -> client)
// and the client writer are four coroutines of one run(); no locks.
//
//   auto bridge = std::make_shared<WebSocketBridgeHandler<Stream>>(stream, upstream, closeClient);
//   co_await WebSocketBridgeHandler<Stream>::run(bridge, std::move(earlyBytes));

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "VerdaquinCore/Upstream/UpstreamWebSocket.hpp"
#include "VerdaquinCore/WebSocketBridge/WebSocketFrame.hpp"
#include "VerdaquinCore/WebSocketBridge/WebSocketFrameDecoder.hpp"

namespace verdaquin {

template <typename Stream>
class WebSocketBridgeHandler : public std::enable_shared_from_this<WebSocketBridgeHandler<Stream>> {
public:
    /// Work for the sending side, in the order the client produced it.
    struct Action {
        enum class Kind { message, ping, close, end };
        Kind kind = Kind::end;
        WebSocketMessage message;
        /// `ping`: the client's payload, echoed in the pong.
        std::string payload;
        std::optional<std::uint16_t> code;
        std::optional<std::string> reason;
    };

    struct Limits {
        /// A larger client frame is refused with close 1009 as soon as its header arrives.
        std::size_t maxFrameBytes = WebSocketFrameDecoder::defaultMaxFrameBytes;
        /// A fragmented client message growing past this is refused with close 1009.
        std::size_t maxMessageBytes = 64 * 1024 * 1024;
        /// Bytes waiting in either direction beyond which the producing side stops reading until
        /// they have gone out (a message is always taken whole, whatever its size).
        std::size_t bufferedBytes = 4 * 1024 * 1024;
        /// After a close frame the client did not ask for, how long the client may take to
        /// answer with its own before the connection is closed anyway.
        std::chrono::milliseconds closeWait = std::chrono::seconds(2);
    };

    /// `closeClient` closes the client connection in both directions at once; by default the
    /// lowest layer of `client` is shut down and closed.
    WebSocketBridgeHandler(Stream& client, std::shared_ptr<UpstreamWebSocket> upstream,
                           std::function<void()> closeClient = {}, Limits limits = {});

    /// Bridges until both sides have ended; the client connection is closed when it returns.
    /// `early`: client bytes read after the handshake head, decoded before anything read later.
    /// Never throws for I/O failures.
    static boost::asio::awaitable<void> run(std::shared_ptr<WebSocketBridgeHandler> self, std::string early);

    /// Ends the bridge from outside (engine stop): the upstream is closed with 1001, the client
    /// connection is closed without a close frame, and run() returns soon after. Loop only.
    void abort();

private:
    struct Outgoing {
        std::string header;
        std::string payload;
        bool isClose = false;
    };

    // A condition for one waiting coroutine at a time: wait() returns after notify() (or
    // spuriously); callers re-check their condition.
    class Signal {
    public:
        explicit Signal(const boost::asio::any_io_executor& executor)
            : timer_(executor, boost::asio::steady_timer::time_point::max()) {}
        void notify() { timer_.cancel(); }
        boost::asio::awaitable<void> wait();

    private:
        boost::asio::steady_timer timer_;
    };

    static boost::asio::awaitable<void> readClient(std::shared_ptr<WebSocketBridgeHandler> self, std::string early);
    static boost::asio::awaitable<void> sendingSide(std::shared_ptr<WebSocketBridgeHandler> self);
    static boost::asio::awaitable<void> receivingSide(std::shared_ptr<WebSocketBridgeHandler> self);
    static boost::asio::awaitable<void> writeClient(std::shared_ptr<WebSocketBridgeHandler> self);
    static boost::asio::awaitable<void> drainClient(std::shared_ptr<WebSocketBridgeHandler> self);
    static boost::asio::awaitable<void> closeWhenWaitEnds(std::shared_ptr<WebSocketBridgeHandler> self);
    static boost::asio::awaitable<void> closeUpstream(std::shared_ptr<WebSocketBridgeHandler> self,
                                                      std::optional<std::uint16_t> code);
    /// The single teardown path.
    static boost::asio::awaitable<void> finish(std::shared_ptr<WebSocketBridgeHandler> self,
                                               std::optional<std::uint16_t> code, std::string reason,
                                               bool closeUpstream);

    /// One decoded client frame; false when it ends the connection (failureCode_ says how).
    bool onFrame(WebSocketFrame frame);
    void emit(bool text, std::string payload);
    void enqueue(Action action);
    void endActions(bool dropQueued);
    void clientInactive();
    /// Queues a frame for the client; false when nothing more goes to the client.
    bool sendToClient(WebSocketFrame::Opcode opcode, std::string payload, bool isClose = false);

    Stream& client_;
    std::shared_ptr<UpstreamWebSocket> upstream_;
    std::function<void()> closeClient_;
    Limits limits_;
    WebSocketFrameDecoder decoder_;

    // Client -> upstream.
    std::deque<Action> actions_;
    std::size_t actionBytes_ = 0;
    bool actionsEnded_ = false;
    Signal actionsChanged_;
    Signal actionsDrained_;
    std::optional<std::string> fragments_;
    bool fragmentIsText_ = false;
    std::uint16_t failureCode_ = 0;
    std::string failureReason_;

    // Upstream -> client.
    std::deque<Outgoing> outgoing_;
    std::size_t outgoingBytes_ = 0;
    bool writerEnded_ = false;
    bool closeWritten_ = false;
    bool clientBroken_ = false;
    Signal outgoingChanged_;
    Signal outgoingDrained_;

    bool finished_ = false;
    bool clientSentClose_ = false;
    bool clientGone_ = false;
    bool readerActive_ = true;
    /// The client's input was refused: after the close frame, its remaining bytes are drained.
    bool draining_ = false;
    Signal clientClosing_;
    boost::asio::steady_timer closeWaitTimer_;
};

} // namespace verdaquin

#include "VerdaquinCore/WebSocketBridge/WebSocketBridgeHandlerImpl.hpp"
