#pragma once
// Where a loopback CONNECT request asks to go, as read from its head by ConnectHead.
// A plain value; made and used on the accepting connection's event loop.

#include <cstdint>
#include <string>

namespace verdaquin {

struct ConnectTarget {
    /// The host exactly as written in the request (an IPv6 literal without its brackets), not
    /// yet judged: the front door takes only its canonicalHostName form any further.
    std::string host;
    /// The port as read, which may lie outside the TCP range ("-1", "70000"): the reader does not
    /// judge it, the front door does (see portInRange).
    std::int64_t port = 443;
    /// Bytes that followed the head in the same reads (often the start of a TLS client hello);
    /// they must reach the next stage before anything read later.
    std::string leftover;

    /// Whether `port` is a usable TCP port (1...65535).
    bool portInRange() const noexcept { return port >= 1 && port <= 65535; }

    bool operator==(const ConnectTarget&) const = default;
};

} // namespace verdaquin
