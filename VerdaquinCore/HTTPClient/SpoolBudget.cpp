#include "VerdaquinCore/HTTPClient/SpoolBudget.hpp"

#include <sys/statvfs.h>

namespace verdaquin {

bool SpoolBudget::charge(std::uint64_t bytes) {
    std::uint64_t used = used_.load(std::memory_order_relaxed);
    do {
        if (bytes > total_ || used > total_ - bytes) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
}

void SpoolBudget::credit(std::uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

std::uint64_t SpoolBudget::quarterOfFreeSpace(const std::filesystem::path& directory) {
    struct statvfs info {};
    if (::statvfs(directory.c_str(), &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize / 4;
}

} // namespace verdaquin
