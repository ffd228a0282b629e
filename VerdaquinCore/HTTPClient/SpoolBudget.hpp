#pragma once
// SpoolBudget: the disk space all spooled request bodies of one engine may take together. Each
// connection keeps its own body under a per-body limit, but without a shared total a crowd of
// clients could fill the spool directory. A body is charged as it moves to its file and
// credited when it is freed, whichever way it goes. Thread-safe (lock-free): connections on
// every event loop charge and credit the same account.

#include <atomic>
#include <cstdint>
#include <filesystem>

namespace verdaquin {

class SpoolBudget {
public:
    explicit SpoolBudget(std::uint64_t total) : total_(total) {}
    SpoolBudget(const SpoolBudget&) = delete;
    SpoolBudget& operator=(const SpoolBudget&) = delete;

    /// Takes `bytes` from the budget; false (and nothing taken) when that would go past it.
    bool charge(std::uint64_t bytes);
    /// Gives back `bytes` taken earlier.
    void credit(std::uint64_t bytes);

    std::uint64_t total() const { return total_; }
    /// Bytes charged and not yet credited.
    std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }

    /// A quarter of the space free to us in `directory` now; 0 when it cannot be measured.
    static std::uint64_t quarterOfFreeSpace(const std::filesystem::path& directory);

private:
    const std::uint64_t total_;
    std::atomic<std::uint64_t> used_{0};
};

} // namespace verdaquin
