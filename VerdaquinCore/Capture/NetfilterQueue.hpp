#pragma once
// NetfilterQueue: one bound NFQUEUE (libnetfilter_queue) behind a small C++ interface, so the C
// library stays inside its .cpp. It reads the queue's netlink socket without blocking and hands
// each queued packet over; verdicts go back by packet id, at once or later. The queue is set to
// fail open: when it is full, the kernel lets packets pass instead of dropping them.
// Used on one thread at a time (QuicQueue's loop, or the thread that opens it).

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace verdaquin {

class NetfilterQueue {
public:
    struct Packet {
        std::uint32_t id = 0;
        std::uint32_t mark = 0;
        /// The whole packet, network header first.
        std::span<const std::uint8_t> bytes;
    };
    using OnPacket = std::function<void(NetfilterQueue&, const Packet&)>;

    enum class ReadResult {
        /// Nothing more is waiting.
        drained,
        /// The batch limit was reached; more may be waiting.
        more,
        /// The socket failed; the queue is of no further use.
        failed,
    };

    /// Binds queue `number` with room for `maxQueued` packets awaiting a verdict. Throws
    /// std::system_error when the queue cannot be bound (no privilege, the number is taken).
    NetfilterQueue(std::uint16_t number, std::uint32_t maxQueued, OnPacket onPacket);
    /// Unbinds the queue: the kernel drops the packets still awaiting a verdict, and new packets
    /// take the rule's bypass.
    ~NetfilterQueue();
    NetfilterQueue(const NetfilterQueue&) = delete;
    NetfilterQueue& operator=(const NetfilterQueue&) = delete;

    /// The netlink socket to wait on for readability.
    int fd() const;
    /// Hands over up to `maxMessages` waiting packets without blocking.
    ReadResult readWaiting(std::size_t maxMessages);

    void accept(std::uint32_t id);
    void drop(std::uint32_t id);
    /// Sends the packet through its hook again carrying `mark`, for a rule there to act on.
    void repeatWithMark(std::uint32_t id, std::uint32_t mark);

private:
    struct Handles;
    std::unique_ptr<Handles> handles_;
    OnPacket onPacket_;
};

} // namespace verdaquin
