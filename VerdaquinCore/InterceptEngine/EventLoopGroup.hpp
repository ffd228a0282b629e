#pragma once
// A fixed set of event loops (asio io_contexts), one thread each. A connection, its TLS stream,
// its origin peer and its upstream transfers all live on one loop, so connection state needs no
// locks. Start and shutdown are called from outside the loops (the engine's control side).

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace verdaquin {

class EventLoopGroup {
public:
    /// Starts `threads` loops (at least one).
    explicit EventLoopGroup(std::size_t threads);
    /// Shuts down if that has not happened yet.
    ~EventLoopGroup();
    EventLoopGroup(const EventLoopGroup&) = delete;
    EventLoopGroup& operator=(const EventLoopGroup&) = delete;

    /// As many threads as the machine has cores, at least 2 and at most 4.
    static std::size_t defaultThreadCount();

    std::size_t size() const { return loops_.size(); }
    boost::asio::io_context& loop(std::size_t index) { return loops_[index]->context; }
    /// Round-robin choice of the loop for the next connection.
    std::size_t nextIndex();

    /// Runs `fn(index)` on every loop and waits until all have run it. Never call from a loop.
    void runOnEachAndWait(const std::function<void(std::size_t)>& fn);

    /// Stops every loop, joins the threads and destroys what is still pending on them (open
    /// connections end here). Idempotent; never call from a loop thread.
    void shutdown();

private:
    struct Loop {
        boost::asio::io_context context{1};
        std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
        std::thread thread;
    };
    std::vector<std::unique_ptr<Loop>> loops_;
    std::atomic<std::size_t> next_{0};
    bool shutDown_ = false;
};

} // namespace verdaquin
