#pragma once
// QuicQueue reads the NFQUEUE that the capture's table sends outbound UDP 443 to, and closes QUIC
// to the hosts the capture covers so that their clients fall back to TCP, which is captured. Each
// queued datagram goes to a QuicFlowJudge; held packets wait in the kernel for their verdict.
// The table's rule is `queue num N bypass`: with no reader bound every packet passes, so a reader
// that stops or dies never cuts the machine off; the queue also fails open when it is full.
//
// How QUIC is closed (Settings::closeBy): `drop` discards the packets, and the client's QUIC
// attempt times out while its TCP attempt goes on. `reject` sends the packet through its hook
// again carrying `rejectMark`, for a rule placed before the queue rule (`meta mark M reject`,
// ICMP port unreachable) to refuse it, so the client learns at once. The queue itself can only
// pass or discard a packet, and an ICMP answer from the kernel's own reject keeps addresses and
// checksums right for free. A packet that comes back still carrying the mark met no such rule and
// is dropped, so a table without it cannot loop a packet through us.
//
// Threads: runs on the loop it is given, with no thread of its own; the loop is never blocked.
// start() and stop() may be called from any thread; stop() waits for the loop to let go of the
// queue, so the loop must be running (or already ended) then. Destroy it before the loop.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "VerdaquinCore/Capture/QuicFlowJudge.hpp"

namespace verdaquin {

class QuicQueue {
public:
    enum class CloseBy { drop, reject };

    struct Settings {
        std::uint16_t queueNumber = 0;
        CloseBy closeBy = CloseBy::drop;
        /// The mark a rejected packet comes back with ("VDAR"; our own sockets carry "VDAQ").
        std::uint32_t rejectMark = 0x56444152;
        /// Packets the kernel keeps awaiting a verdict, held ones included; beyond this it lets
        /// them pass.
        std::uint32_t maxQueued = 1024;
        QuicFlowJudge::Limits limits;
    };

    QuicQueue(boost::asio::io_context& loop, Settings settings, QuicFlowJudge::ServerNameOf serverNameOf,
              QuicFlowJudge::ShouldClose shouldClose);
    ~QuicQueue();
    QuicQueue(const QuicQueue&) = delete;
    QuicQueue& operator=(const QuicQueue&) = delete;

    /// Binds the queue and starts reading it on the loop. Throws std::system_error when the queue
    /// cannot be bound (not root, another reader has it); nothing is left bound then.
    void start();
    /// Lets every held and waiting packet pass, then unbinds the queue: from then on the rule's
    /// bypass lets UDP 443 pass. Idempotent.
    void stop();

private:
    struct State;
    static boost::asio::awaitable<void> readQueue(std::shared_ptr<State> state);

    boost::asio::io_context& loop_;
    Settings settings_;
    QuicFlowJudge::ServerNameOf serverNameOf_;
    QuicFlowJudge::ShouldClose shouldClose_;
    std::shared_ptr<State> state_;
};

} // namespace verdaquin
