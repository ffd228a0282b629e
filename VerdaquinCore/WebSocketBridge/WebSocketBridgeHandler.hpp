#pragma once
// WebSocketBridgeHandler: after a routed WebSocket upgrade, carries traffic between the client's
// WebSocket frames and the routing proxy's WebSocket (UpstreamWebSocket). It reassembles
// fragmented client messages, relays client pings as upstream pings and answers them only once
// the upstream pong arrived, maps closes both ways, and tears both sides down exactly once,
// whichever side ends or fails first.
//
// Everything it holds is bounded: each direction's queue in items and in bytes (every item costs
// `queuedItemCost` besides its payload, so a flood of empty frames is held back like a flood of
// large ones), a reassembled message by its own cap and by the budget all bridges share, a
// relayed ping by the time the routing proxy may take to answer it, and a write to the client by
// the time it may go without progress.
//
// The client side is any Asio stream (AsyncReadStream + AsyncWriteStream) over the decrypted
// connection, such as the engine's TLSSocketStream. Everything runs on the
// connection's event loop, which must also be the loop the upstream socket was opened on: the
// client reader, the sending side (client -> upstream), the receiving side (upstream -> client)
// and the client writer are four coroutines of one run(); no locks.
//
//   auto bridge = std::make_shared<WebSocketBridgeHandler<Stream>>(stream, upstream, closeClient,
//                                                                  limits, host);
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
#include "VerdaquinCore/WebSocketBridge/WebSocketMessageBudget.hpp"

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
        /// they have gone out (a message is always taken whole, whatever its size). Each waiting
        /// item counts `queuedItemCost` bytes besides its payload.
        std::size_t bufferedBytes = 4 * 1024 * 1024;
        /// Items waiting in either direction at which the producing side stops reading.
        std::size_t queuedItems = 1024;
        /// After a close frame the client did not ask for, how long the client may take to
        /// answer with its own before the connection is closed anyway.
        std::chrono::milliseconds closeWait = std::chrono::seconds(2);
        /// How long the routing proxy may take to answer a relayed ping; then the bridge closes
        /// (1011 to the client), since that direction could not go on.
        std::chrono::milliseconds pingAnswer = std::chrono::seconds(30);
        /// A write to the client that makes no progress for this long ends the bridge as if the
        /// client had gone.
        std::chrono::milliseconds writeStall = std::chrono::minutes(5);
        /// The account shared by the engine's bridges for unfinished messages; none: only
        /// `maxMessageBytes` applies.
        std::shared_ptr<WebSocketMessageBudget> messageBudget;
    };

    /// What a queued item (a message, ping, pong or close and its bookkeeping) counts towards
    /// `bufferedBytes` besides its payload.
    static constexpr std::size_t queuedItemCost = 256;
    /// A write to the client goes out in pieces of at most this size, each within `writeStall`:
    /// a slow reader that keeps reading is never cut.
    static constexpr std::size_t writePiece = 64 * 1024;
    /// A reassembled message past this size is given room for `maxMessageBytes` at once.
    static constexpr std::size_t largeMessageBytes = 1024 * 1024;

    /// What a session carried and how it ended, for its access line.
    struct Tally {
        /// Bytes read from the client connection and written to it (frames as on the wire).
        std::uint64_t fromClient = 0;
        std::uint64_t toClient = 0;
        /// The close code that ended the session, whichever side sent it; none when that close
        /// carried no code.
        std::optional<std::uint16_t> closeCode;
    };

    /// `closeClient` closes the client connection in both directions at once; by default the
    /// lowest layer of `client` is shut down and closed. `host` names the connection in log lines.
    WebSocketBridgeHandler(Stream& client, std::shared_ptr<UpstreamWebSocket> upstream,
                           std::function<void()> closeClient = {}, Limits limits = {}, std::string host = {});
    /// Gives back what an unfinished message still holds of the shared budget.
    ~WebSocketBridgeHandler();
    WebSocketBridgeHandler(const WebSocketBridgeHandler&) = delete;
    WebSocketBridgeHandler& operator=(const WebSocketBridgeHandler&) = delete;

    /// Bridges until both sides have ended; the client connection is closed when it returns.
    /// `early`: client bytes read after the handshake head, decoded before anything read later.
    /// Never throws for I/O failures.
    static boost::asio::awaitable<void> run(std::shared_ptr<WebSocketBridgeHandler> self, std::string early);

    /// So far; complete once run() has returned. Loop only.
    const Tally& tally() const { return tally_; }

    /// Ends the bridge from outside (engine stop): the upstream is closed with 1001, the client
    /// connection is closed without a close frame, and run() returns soon after. Loop only.
    void abort();

private:
    struct Outgoing {
        std::string header;
        std::string payload;
        bool isClose = false;
    };

    // A condition: wait() returns after notify() (every waiter wakes), or spuriously; callers
    // re-check their condition.
    class Signal {
    public:
        explicit Signal(const boost::asio::any_io_executor& executor)
            : timer_(executor, boost::asio::steady_timer::time_point::max()) {}
        void notify() { timer_.cancel(); }
        boost::asio::awaitable<void> wait();

    private:
        boost::asio::steady_timer timer_;
    };

    enum class WriteOutcome { written, failed, stalled };

    static boost::asio::awaitable<void> readClient(std::shared_ptr<WebSocketBridgeHandler> self, std::string early);
    /// Handles the frames in `bytes`, pausing while the queue to the upstream is full; false when
    /// the client's input is refused.
    static boost::asio::awaitable<bool> decodeFrames(std::shared_ptr<WebSocketBridgeHandler> self, std::string bytes);
    /// Relays one client ping; false when the bridge has ended because of it.
    static boost::asio::awaitable<bool> relayPing(std::shared_ptr<WebSocketBridgeHandler> self, std::string payload);
    static boost::asio::awaitable<bool> pingUpstream(std::shared_ptr<WebSocketBridgeHandler> self);
    static boost::asio::awaitable<WriteOutcome> writeFrame(std::shared_ptr<WebSocketBridgeHandler> self,
                                                           std::string header, std::string payload);
    /// Completes after `limit`, or when cancelled.
    static boost::asio::awaitable<void> expireAfter(std::chrono::milliseconds limit);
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
    /// Makes room for `bytes` more of the message being reassembled, within its cap and the shared
    /// budget; false (failureCode_ set) when they do not fit.
    bool chargeFragments(std::size_t bytes);
    /// Drops the message being reassembled and gives its bytes back to the budget.
    void releaseFragments();
    void enqueue(Action action);
    void endActions(bool dropQueued);
    void clientInactive();
    static std::size_t cost(const Action& action) {
        return queuedItemCost + action.message.data.size() + action.payload.size();
    }
    static std::size_t cost(const Outgoing& frame) {
        return queuedItemCost + frame.header.size() + frame.payload.size();
    }
    bool actionsFull() const { return actions_.size() >= limits_.queuedItems || actionBytes_ > limits_.bufferedBytes; }
    bool outgoingFull() const {
        return outgoing_.size() >= limits_.queuedItems || outgoingBytes_ > limits_.bufferedBytes;
    }
    /// Queues a frame for the client; false when nothing more goes to the client.
    bool sendToClient(WebSocketFrame::Opcode opcode, std::string payload, bool isClose = false);

    Stream& client_;
    std::shared_ptr<UpstreamWebSocket> upstream_;
    std::function<void()> closeClient_;
    Limits limits_;
    std::string host_;
    WebSocketFrameDecoder decoder_;

    // Client -> upstream.
    std::deque<Action> actions_;
    std::size_t actionBytes_ = 0;
    bool actionsEnded_ = false;
    Signal actionsChanged_;
    Signal actionsDrained_;
    std::optional<std::string> fragments_;
    /// What fragments_ holds of limits_.messageBudget.
    std::size_t fragmentsCharged_ = 0;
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

    Tally tally_;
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
