#include "VerdaquinCore/Capture/NetfilterQueue.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <system_error>
#include <vector>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

#include "VerdaquinCore/Support/Log.hpp"

namespace verdaquin {

namespace {

// Room for the largest packet the queue copies (64 KiB) and its netlink framing.
constexpr std::size_t receiveBufferSize = 0x10000 + 4096;
// The socket holds this much of what awaits reading; beyond it the kernel fails open.
constexpr unsigned socketBufferBytes = 1u << 20;

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(), what);
}

} // namespace

struct NetfilterQueue::Handles {
    nfq_handle* handle = nullptr;
    nfq_q_handle* queue = nullptr;
    std::vector<char> buffer = std::vector<char>(receiveBufferSize);

    ~Handles() {
        if (queue) nfq_destroy_queue(queue);
        if (handle) nfq_close(handle);
    }

    static int onMessage(nfq_q_handle*, nfgenmsg*, nfq_data* data, void* self) {
        auto& owner = *static_cast<NetfilterQueue*>(self);
        const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
        if (!header) return 0;
        unsigned char* bytes = nullptr;
        const int size = nfq_get_payload(data, &bytes);
        Packet packet;
        packet.id = ntohl(header->packet_id);
        packet.mark = nfq_get_nfmark(data);
        if (size > 0) packet.bytes = std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(size));
        try {
            owner.onPacket_(owner, packet);
        } catch (...) {
            // Nothing may unwind through the C library; a packet we failed on passes.
            owner.accept(packet.id);
        }
        return 0;
    }
};

NetfilterQueue::NetfilterQueue(std::uint16_t number, std::uint32_t maxQueued, OnPacket onPacket)
    : handles_(std::make_unique<Handles>())
    , onPacket_(std::move(onPacket)) {
    errno = 0;
    handles_->handle = nfq_open();
    if (!handles_->handle) fail("cannot open the netfilter queue socket");
    handles_->queue = nfq_create_queue(handles_->handle, number, &Handles::onMessage, this);
    if (!handles_->queue) fail("cannot bind the netfilter queue");
    if (nfq_set_mode(handles_->queue, NFQNL_COPY_PACKET, 0xffff) < 0)
        fail("cannot set the queue's copy mode");
    if (nfq_set_queue_maxlen(handles_->queue, maxQueued) < 0) fail("cannot set the queue's length");
    if (nfq_set_queue_flags(handles_->queue, NFQA_CFG_F_FAIL_OPEN, NFQA_CFG_F_FAIL_OPEN) < 0)
        log::provider().warn("the kernel does not let the QUIC queue fail open: a full queue drops packets");
    nfnl_rcvbufsiz(nfq_nfnlh(handles_->handle), socketBufferBytes);
    // Messages the socket had no room for were let through (fail open): not an error to report.
    const int on = 1;
    ::setsockopt(fd(), SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);
}

NetfilterQueue::~NetfilterQueue() = default;

int NetfilterQueue::fd() const {
    return nfq_fd(handles_->handle);
}

NetfilterQueue::ReadResult NetfilterQueue::readWaiting(std::size_t maxMessages) {
    for (std::size_t read = 0; read < maxMessages; ++read) {
        const ssize_t size = ::recv(fd(), handles_->buffer.data(), handles_->buffer.size(), MSG_DONTWAIT);
        if (size < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::drained;
            if (errno == EINTR || errno == ENOBUFS) continue;
            return ReadResult::failed;
        }
        if (size == 0) return ReadResult::failed;
        nfq_handle_packet(handles_->handle, handles_->buffer.data(), static_cast<int>(size));
    }
    return ReadResult::more;
}

void NetfilterQueue::accept(std::uint32_t id) {
    if (nfq_set_verdict(handles_->queue, id, NF_ACCEPT, 0, nullptr) < 0)
        log::provider().debug("QUIC queue: verdict for packet {} not sent (errno {})", id, errno);
}

void NetfilterQueue::drop(std::uint32_t id) {
    if (nfq_set_verdict(handles_->queue, id, NF_DROP, 0, nullptr) < 0)
        log::provider().debug("QUIC queue: verdict for packet {} not sent (errno {})", id, errno);
}

void NetfilterQueue::repeatWithMark(std::uint32_t id, std::uint32_t mark) {
    if (nfq_set_verdict2(handles_->queue, id, NF_REPEAT, mark, 0, nullptr) < 0)
        log::provider().debug("QUIC queue: verdict for packet {} not sent (errno {})", id, errno);
}

} // namespace verdaquin
