#include "VerdaquinCore/InterceptEngine/EventLoopGroup.hpp"

#include <algorithm>
#include <future>

#include <boost/asio/post.hpp>

#include "VerdaquinCore/Support/Log.hpp"

namespace verdaquin {

namespace {

// Rounds of a busy loop's handlers whose log lines go out in one write. Each round is one pass
// over what the loop's last poll made ready; one round held about five access lines at 32
// busy connections on two loops, and every write to a pipe wakes its reader.
constexpr int kLineBatchRounds = 4;

// Writes this thread's held log lines behind `rounds` rounds of the loop's handlers: a handler
// posted from a handler runs after the completions of the loop's next poll.
void flushAfterRounds(boost::asio::io_context& context, int rounds) {
    boost::asio::post(context, [&context, rounds] {
        if (rounds > 1)
            flushAfterRounds(context, rounds - 1);
        else
            log::flushLines();
    });
}

} // namespace

EventLoopGroup::EventLoopGroup(std::size_t threads) {
    threads = std::max<std::size_t>(threads, 1);
    for (std::size_t i = 0; i < threads; ++i) {
        auto loop = std::make_unique<Loop>();
        loop->work.emplace(loop->context.get_executor());
        loops_.push_back(std::move(loop));
    }
    for (std::size_t i = 0; i < threads; ++i) {
        Loop* loop = loops_[i].get();
        loop->thread = std::thread([loop] {
            // An access line per request would be a write per request: a busy loop's lines wait
            // for a few rounds of its handlers (or until a pipe's whole write is full) and go out
            // together. A line after a millisecond without one is written at once (a quiet loop
            // gains nothing by waiting).
            log::LineBatch batch([loop] { flushAfterRounds(loop->context, kLineBatchRounds); },
                                 std::chrono::milliseconds(1));
            loop->context.run();
        });
    }
}

EventLoopGroup::~EventLoopGroup() { shutdown(); }

std::size_t EventLoopGroup::defaultThreadCount() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores == 0 ? 2 : cores, 2, 4);
}

std::size_t EventLoopGroup::nextIndex() { return next_.fetch_add(1, std::memory_order_relaxed) % loops_.size(); }

void EventLoopGroup::runOnEachAndWait(const std::function<void(std::size_t)>& fn) {
    std::vector<std::future<void>> done;
    for (std::size_t i = 0; i < loops_.size(); ++i) {
        auto task = std::make_shared<std::packaged_task<void()>>([&fn, i] { fn(i); });
        done.push_back(task->get_future());
        boost::asio::post(loops_[i]->context, [task] { (*task)(); });
    }
    for (auto& f : done) f.get();
}

void EventLoopGroup::shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    for (auto& loop : loops_) {
        loop->work.reset();
        loop->context.stop();
    }
    for (auto& loop : loops_)
        if (loop->thread.joinable()) loop->thread.join();
    // Destroying the contexts destroys the coroutine frames still waiting on them (without
    // resuming them), which closes their sockets. Done here, while everything those frames
    // reference is still alive.
    loops_.clear();
}

} // namespace verdaquin
