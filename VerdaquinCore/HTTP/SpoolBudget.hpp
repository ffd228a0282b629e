#pragma once
// SpoolBudget: the disk space all spooled request bodies of one engine may take together. Each
// connection keeps its own body under a per-body limit, but without a shared total a crowd of
// clients could fill the spool directory. A body is charged as it moves to its file and
// credited when it is freed, whichever way it goes. Thread-safe (lock-free): connections on
// every event loop charge and credit the same account (a ByteBudget).

#include <cstdint>
#include <filesystem>

#include "VerdaquinCore/Support/ByteBudget.hpp"

namespace verdaquin {

class SpoolBudget : public ByteBudget {
public:
    explicit SpoolBudget(std::uint64_t total) : ByteBudget(total) {}

    std::uint64_t total() const { return limit(); }

    /// A quarter of the space free to us in `directory` now; 0 when it cannot be measured.
    static std::uint64_t quarterOfFreeSpace(const std::filesystem::path& directory);
};

} // namespace verdaquin
