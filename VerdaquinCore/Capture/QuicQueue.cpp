#include "VerdaquinCore/Capture/QuicQueue.hpp"

#include <future>
#include <stdexcept>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VerdaquinCore/Capture/NetfilterQueue.hpp"
#include "VerdaquinCore/Capture/UdpPayload.hpp"
#include "VerdaquinCore/HTTPClient/BackgroundTask.hpp"
#include "VerdaquinCore/Support/Log.hpp"

namespace verdaquin {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Messages read per wake-up, so that a flood cannot keep the loop from its other work.
constexpr std::size_t readBatch = 64;

} // namespace

// Everything the reader touches, shared with its coroutine so that a stop from another thread
// never pulls anything from under it. Used on the loop only, except while start() binds it.
struct QuicQueue::State {
    QuicQueue::Settings settings;
    QuicFlowJudge judge;
    asio::posix::stream_descriptor descriptor;
    /// Wakes the reader when the oldest held packet's hold ends.
    asio::steady_timer holdEnds;
    std::unique_ptr<NetfilterQueue> queue;
    bool reading = false;

    State(asio::io_context& loop, const QuicQueue::Settings& s, QuicFlowJudge::ServerNameOf serverNameOf,
          QuicFlowJudge::ShouldClose shouldClose)
        : settings(s)
        , judge(s.limits, std::move(serverNameOf), std::move(shouldClose))
        , descriptor(loop)
        , holdEnds(loop) {}

    ~State() { shutDown(); }

    void onPacket(NetfilterQueue& from, const NetfilterQueue::Packet& packet) {
        if (!reading) return from.accept(packet.id);
        if (settings.closeBy == CloseBy::reject && packet.mark == settings.rejectMark) {
            // Sent through the hook again for rejecting and back here: no rule took it.
            return from.drop(packet.id);
        }
        send(from, judge.judge(packet.id, udpPayloadOf(packet.bytes), std::chrono::steady_clock::now()));
    }

    void send(NetfilterQueue& to, const std::vector<QuicFlowJudge::Decision>& decisions) const {
        for (const auto& decision : decisions) {
            if (decision.verdict == QuicFlowJudge::Verdict::accept)
                to.accept(decision.packetId);
            else if (settings.closeBy == CloseBy::reject)
                to.repeatWithMark(decision.packetId, settings.rejectMark);
            else
                to.drop(decision.packetId);
        }
    }

    /// Lets everything pass and unbinds: the kernel drops what still awaits a verdict when the
    /// queue goes, so what is held and what waits in the socket are accepted first.
    void shutDown() {
        if (!queue) return;
        reading = false;
        send(*queue, judge.releaseAll());
        queue->readWaiting(settings.maxQueued + readBatch);
        if (descriptor.is_open()) descriptor.release();
        queue.reset();
    }
};

QuicQueue::QuicQueue(asio::io_context& loop, Settings settings, QuicFlowJudge::ServerNameOf serverNameOf,
                     QuicFlowJudge::ShouldClose shouldClose)
    : loop_(loop)
    , settings_(std::move(settings))
    , serverNameOf_(std::move(serverNameOf))
    , shouldClose_(std::move(shouldClose)) {}

QuicQueue::~QuicQueue() {
    stop();
}

void QuicQueue::start() {
    if (state_) throw std::logic_error("the QUIC queue is already started");
    auto state = std::make_shared<State>(loop_, settings_, serverNameOf_, shouldClose_);
    // Packets may arrive while the queue is being set up; they are judged here, before the loop
    // takes over.
    state->reading = true;
    state->queue = std::make_unique<NetfilterQueue>(
        settings_.queueNumber, settings_.maxQueued,
        [raw = state.get()](NetfilterQueue& from, const NetfilterQueue::Packet& packet) {
            raw->onPacket(from, packet);
        });
    state->descriptor.assign(state->queue->fd());
    state->descriptor.non_blocking(true);
    state_ = state;
    log::provider().info("closing QUIC to covered hosts through netfilter queue {}", settings_.queueNumber);
    startBackgroundTask(loop_.get_executor(), readQueue(std::move(state)), "QUIC queue", log::provider());
}

void QuicQueue::stop() {
    auto state = std::move(state_);
    if (!state) return;
    if (loop_.get_executor().running_in_this_thread()) return state->shutDown();
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::post(loop_, [state, done] {
        state->shutDown();
        done->set_value();
    });
    // A loop that has ended runs nothing more; the state is then shut down when the loop's
    // queued work (and with it the last reference) goes.
    while (finished.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        if (loop_.stopped()) return;
    }
}

asio::awaitable<void> QuicQueue::readQueue(std::shared_ptr<State> state) {
    while (state->queue) {
        boost::system::error_code ec;
        const auto readable = asio::posix::descriptor_base::wait_read;
        if (const auto expiry = state->judge.nextExpiry()) {
            state->holdEnds.expires_at(*expiry);
            auto woken =
                co_await (state->descriptor.async_wait(readable, asio::as_tuple(asio::use_awaitable)) ||
                          state->holdEnds.async_wait(asio::as_tuple(asio::use_awaitable)));
            // The hold's end is no error; only the socket's wait can fail.
            if (woken.index() == 0) ec = std::get<0>(std::get<0>(woken));
        } else {
            std::tie(ec) =
                co_await state->descriptor.async_wait(readable, asio::as_tuple(asio::use_awaitable));
        }
        if (!state->queue) co_return; // stopped
        state->send(*state->queue, state->judge.expire(std::chrono::steady_clock::now()));
        if (ec || state->queue->readWaiting(readBatch) == NetfilterQueue::ReadResult::failed) {
            log::provider().warn("the QUIC queue cannot be read any more; UDP 443 now passes unjudged");
            state->shutDown();
            co_return;
        }
    }
}

} // namespace verdaquin
