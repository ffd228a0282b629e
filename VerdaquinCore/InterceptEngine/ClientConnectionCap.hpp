#pragma once
// ClientConnectionCap: how many client connections the engine serves at once. Each takes a
// place from accept to its end (an idle splice too); one more is answered 503 and closed, so
// that a crowd of idle connections cannot spend the descriptors the rest of the process needs
// (its origin sockets, the control socket, leaves, spool files). One per engine start, shared by
// every engine loop; every member may be called from any of them at once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace verdaquin {

class ClientConnectionCap {
public:
    /// The answer to a connection beyond the cap.
    static constexpr std::string_view busyResponse =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

    explicit ClientConnectionCap(std::size_t limit) : limit_(limit) {}

    std::size_t limit() const { return limit_; }
    /// Connections holding a place now.
    std::size_t taken() const { return taken_.load(std::memory_order_relaxed); }

    /// Takes a place for a new connection; false when every place is taken.
    bool tryTake();
    /// Gives back the place of a connection that ended.
    void give() { taken_.fetch_sub(1, std::memory_order_relaxed); }
    /// A connection was turned away: says so on the engine log, at most once a minute.
    void noteRefused();

    /// The cap for an open-file limit: each connection may hold two descriptors (its client and
    /// its origin socket), after a reserve for everything else the process keeps open (event
    /// loops, listeners, the control socket, pooled upstream connections, spool files).
    static std::size_t forOpenFileLimit(std::uint64_t openFiles);
    /// forOpenFileLimit of this process's current (soft) limit.
    static std::size_t fromOpenFileLimit();

private:
    const std::size_t limit_;
    std::atomic<std::size_t> taken_{0};
    /// When the last refusal was logged (steady clock, in its own ticks); 0: never.
    std::atomic<std::chrono::steady_clock::rep> lastLogged_{0};
};

} // namespace verdaquin
