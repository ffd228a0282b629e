#include "VerdaquinCore/InterceptEngine/SocketOwnerLookup.hpp"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace verdaquin {

namespace {

void putAddress(std::array<std::uint8_t, 16>& out, const boost::asio::ip::address& address) {
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::memcpy(out.data(), bytes.data(), bytes.size());
    } else {
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(out.data(), bytes.data(), bytes.size());
    }
}

// An IPv4 client of a listener on the IPv6 wildcard shows as "::ffff:a.b.c.d"; its own socket
// is an IPv4 one, which the kernel finds only when asked in IPv4 terms (and an IPv6 socket
// connected to a mapped address is found that way too).
boost::asio::ip::address unmapped(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    return address;
}

} // namespace

SocketOwnerLookup::~SocketOwnerLookup() {
    if (fd_ >= 0) ::close(fd_);
}

TCPConnectionName SocketOwnerLookup::peerSideOf(const boost::asio::ip::tcp::endpoint& peer,
                                                const boost::asio::ip::tcp::endpoint& local) {
    const auto source = unmapped(peer.address());
    const auto destination = unmapped(local.address());
    TCPConnectionName name;
    name.family = source.is_v4() ? AF_INET : AF_INET6;
    putAddress(name.sourceAddress, source);
    name.sourcePort = peer.port();
    putAddress(name.destinationAddress, destination);
    name.destinationPort = local.port();
    return name;
}

SocketOwnerAnswer SocketOwnerLookup::ownerOfPeer(const boost::asio::ip::tcp::endpoint& peer,
                                                 const boost::asio::ip::tcp::endpoint& local) {
    using Kind = SocketOwnerAnswer::Kind;
    if (fd_ < 0) {
        fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd_ < 0) return {Kind::failed, 0, errno};
        // The answer is queued before send returns; the limit only guards against a kernel that
        // never answers.
        const timeval limit{0, 200000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    const TCPConnectionName name = peerSideOf(peer, local);
    const std::uint32_t sequence = ++sequence_;
    const std::string query = encodeSocketOwnerQuery(name, sequence);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(fd_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(query.size())) return {Kind::failed, 0, sent < 0 ? errno : EMSGSIZE};

    alignas(nlmsghdr) char buffer[8192];
    // Skips answers to earlier queries that timed out, should any arrive late.
    for (int datagrams = 0; datagrams < 8; ++datagrams) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {Kind::failed, 0, errno};
        }
        const SocketOwnerAnswer answer =
            parseSocketOwnerAnswer(std::string_view(buffer, static_cast<std::size_t>(n)), sequence, name);
        if (answer.kind != Kind::noAnswer) return answer;
    }
    return {Kind::failed, 0, EPROTO};
}

} // namespace verdaquin
