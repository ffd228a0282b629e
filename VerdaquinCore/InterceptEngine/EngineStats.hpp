#pragma once
// The engine's counters, shared by every connection on every loop. Each is raised by exactly one
// at a time, atomically; readers see a consistent value of each counter.

#include <atomic>
#include <cstdint>

namespace verdaquin {

class EngineStats {
public:
    struct Snapshot {
        std::int64_t routed = 0;
        std::int64_t direct = 0;
        std::int64_t failOpen = 0;
        std::int64_t errors = 0;
    };

    void recordRouted() { routed_.fetch_add(1, std::memory_order_relaxed); }
    void recordDirect() { direct_.fetch_add(1, std::memory_order_relaxed); }
    void recordFailOpen() { failOpen_.fetch_add(1, std::memory_order_relaxed); }
    void recordError() { errors_.fetch_add(1, std::memory_order_relaxed); }

    std::int64_t routed() const { return routed_.load(std::memory_order_relaxed); }
    std::int64_t direct() const { return direct_.load(std::memory_order_relaxed); }
    std::int64_t failOpen() const { return failOpen_.load(std::memory_order_relaxed); }
    std::int64_t errors() const { return errors_.load(std::memory_order_relaxed); }
    Snapshot snapshot() const { return {routed(), direct(), failOpen(), errors()}; }

private:
    std::atomic<std::int64_t> routed_{0};
    std::atomic<std::int64_t> direct_{0};
    std::atomic<std::int64_t> failOpen_{0};
    std::atomic<std::int64_t> errors_{0};
};

} // namespace verdaquin
