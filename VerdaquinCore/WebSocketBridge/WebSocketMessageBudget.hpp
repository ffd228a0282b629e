#pragma once
// WebSocketMessageBudget: the bytes of unfinished (reassembled) client messages every bridge of
// the engine holds together. Each bridge caps its own message, but a crowd of connections each
// holding a message just under that cap would still take memory without end; so a bridge charges
// this account as its fragments grow, refuses the message (close 1009) when a charge does not
// fit, and credits back what it held once the message is handed on or dropped. Owned by the
// engine; bridges on every loop use it at once, so it is a lock-free counter.

#include <atomic>
#include <cstddef>

namespace verdaquin {

class WebSocketMessageBudget {
public:
    explicit WebSocketMessageBudget(std::size_t limit) : limit_(limit) {}
    WebSocketMessageBudget(const WebSocketMessageBudget&) = delete;
    WebSocketMessageBudget& operator=(const WebSocketMessageBudget&) = delete;

    /// Takes `bytes` from the budget; false (and nothing taken) when they do not fit. Any thread.
    bool charge(std::size_t bytes) {
        std::size_t used = used_.load(std::memory_order_relaxed);
        do {
            if (bytes > limit_ || used > limit_ - bytes) return false;
        } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
        return true;
    }

    /// Gives back `bytes` charged before. Any thread.
    void credit(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

    std::size_t used() const { return used_.load(std::memory_order_relaxed); }
    std::size_t limit() const { return limit_; }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

} // namespace verdaquin
