#pragma once
// ByteBudget: a shared allowance of bytes that many holders charge and credit at once, refusing a
// charge that would go past the limit. Lock-free: connections on every event loop use the same
// account. The engine's budgets (spooled request bodies, unfinished WebSocket messages) are this.

#include <atomic>
#include <cstdint>

namespace verdaquin {

class ByteBudget {
public:
    explicit ByteBudget(std::uint64_t limit) : limit_(limit) {}
    ByteBudget(const ByteBudget&) = delete;
    ByteBudget& operator=(const ByteBudget&) = delete;

    /// Takes `bytes` from the budget; false (and nothing taken) when they do not fit.
    bool charge(std::uint64_t bytes) {
        std::uint64_t used = used_.load(std::memory_order_relaxed);
        do {
            if (bytes > limit_ || used > limit_ - bytes) return false;
        } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
        return true;
    }
    /// Gives back `bytes` charged before.
    void credit(std::uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

    std::uint64_t limit() const { return limit_; }
    /// Bytes charged and not yet credited.
    std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }

private:
    const std::uint64_t limit_;
    std::atomic<std::uint64_t> used_{0};
};

} // namespace verdaquin
