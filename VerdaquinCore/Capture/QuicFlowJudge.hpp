#pragma once
// QuicFlowJudge decides the fate of each UDP 443 datagram the kernel queues for us: QUIC to a
// host the capture covers is closed so that the client falls back to TCP, which is captured;
// everything else passes. A connection's first Initial rarely holds the whole ClientHello, so its
// packets are held (the kernel keeps a queued packet until it gets a verdict) until the
// ClientHello is whole and names its server, the connection is given up on, or the hold ends.
// Holding is bounded in packets and in time; whatever leaves the hold early passes. A closed
// connection is remembered for a while (bounded too), so that its retransmissions are closed at
// once. No I/O and no clock: QuicQueue feeds it and sends the verdicts. Owned by the queue's
// loop; not thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "VerdaquinCore/Capture/QuicInitialReader.hpp"

namespace verdaquin {

class QuicFlowJudge {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    /// The server name of a ClientHello handshake message (type 1, 3-byte length, body); nothing
    /// when it names none.
    using ServerNameOf = std::function<std::optional<std::string>(std::span<const std::uint8_t>)>;
    /// True for the hosts whose QUIC is closed (the hosts the capture intercepts).
    using ShouldClose = std::function<bool(const std::string&)>;

    enum class Verdict { accept, close };
    struct Decision {
        std::uint32_t packetId = 0;
        Verdict verdict = Verdict::accept;
        friend bool operator==(const Decision&, const Decision&) = default;
    };

    struct Limits {
        /// Packets held at once; a packet held beyond this lets the oldest one pass. Well below
        /// the kernel's queue length, which counts held packets too.
        std::size_t maxHeldPackets = 256;
        /// A packet held this long passes: a first flight arrives within milliseconds, and a
        /// connection whose ClientHello never completes must not be stalled for long.
        std::chrono::steady_clock::duration holdTime = std::chrono::seconds(1);
        /// A closed connection is remembered this long (and at most this many), so that its
        /// retransmissions and the CONNECTION_CLOSE it gives up with are closed at once after
        /// the reader has forgotten it: a browser retries for about ten seconds.
        std::chrono::steady_clock::duration closedFor = std::chrono::seconds(30);
        std::size_t maxClosedConnections = 1024;
        /// Hosts remembered for logging each closed host once.
        std::size_t maxLoggedHosts = 1024;
        QuicInitialReader::Limits reader;
    };

    QuicFlowJudge(Limits limits, ServerNameOf serverNameOf, ShouldClose shouldClose);

    /// Judges the queued packet `packetId` whose UDP payload is `payload` (nothing when the packet
    /// is no whole UDP datagram), at `now`, which never goes backwards. Returns the verdicts to
    /// send now: for this packet unless it is held, and for held packets it settles or lets go.
    std::vector<Decision> judge(std::uint32_t packetId, std::optional<std::span<const std::uint8_t>> payload,
                                TimePoint now);
    /// Lets the packets held for holdTime by `now` pass.
    std::vector<Decision> expire(TimePoint now);
    /// When the oldest held packet's hold ends.
    std::optional<TimePoint> nextExpiry() const;
    /// Lets every held packet pass (the queue is going away).
    std::vector<Decision> releaseAll();

    std::size_t held() const { return held_.size(); }

private:
    struct Held {
        std::string connection;
        std::uint32_t packetId;
        TimePoint heldAt;
    };

    Verdict verdictFor(std::span<const std::uint8_t> clientHello);
    void settle(const std::string& connection, Verdict verdict, std::vector<Decision>& out);
    void hold(std::string connection, std::uint32_t packetId, TimePoint now, std::vector<Decision>& out);
    void rememberClosed(const std::string& connection, TimePoint now);
    void forgetClosedBefore(TimePoint now);
    void logClosedOnce(const std::string& host);

    Limits limits_;
    ServerNameOf serverNameOf_;
    ShouldClose shouldClose_;
    QuicInitialReader reader_;
    /// Oldest first; `now` never decreases, so the front is the next to expire.
    std::deque<Held> held_;
    /// Closed connections, oldest first.
    std::deque<std::pair<std::string, TimePoint>> closedOrder_;
    std::unordered_set<std::string> closed_;
    std::unordered_set<std::string> logged_;
    std::deque<std::string> loggedOrder_;
};

} // namespace verdaquin
