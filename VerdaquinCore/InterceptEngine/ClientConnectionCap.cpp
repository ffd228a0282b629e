#include "VerdaquinCore/InterceptEngine/ClientConnectionCap.hpp"

#include <sys/resource.h>

#include <algorithm>

#include "VerdaquinCore/Support/Log.hpp"

namespace verdaquin {

bool ClientConnectionCap::tryTake() {
    if (taken_.fetch_add(1, std::memory_order_relaxed) < limit_) return true;
    taken_.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

void ClientConnectionCap::noteRefused() {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now().time_since_epoch().count();
    const auto minute = std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(1)).count();
    auto last = lastLogged_.load(std::memory_order_relaxed);
    // Of the loops refusing at the same moment, the one whose exchange succeeds logs.
    if (last != 0 && now - last < minute) return;
    if (!lastLogged_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    log::engine().warn("too many connections ({}); new ones get 503", limit_);
}

std::size_t ClientConnectionCap::forOpenFileLimit(std::uint64_t openFiles) {
    // Beyond a million descriptors (or none at all), memory runs out before descriptors do.
    openFiles = std::min<std::uint64_t>(openFiles, 1u << 20);
    const std::uint64_t reserve = 64 + openFiles / 8;
    const std::uint64_t cap = openFiles > reserve ? (openFiles - reserve) / 2 : openFiles / 4;
    return static_cast<std::size_t>(std::max<std::uint64_t>(cap, 1));
}

std::size_t ClientConnectionCap::fromOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return forOpenFileLimit(1024);
    return forOpenFileLimit(limit.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : limit.rlim_cur);
}

} // namespace verdaquin
