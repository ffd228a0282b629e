#pragma once
// SocketOwnerLookup: asks the kernel (sock_diag over netlink) which user owns the other end of a
// TCP connection accepted on this host. One per event loop; the netlink socket is opened on first
// use and kept. The kernel answers while the query is being sent, so a lookup does not wait on
// anything but that system call.

#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

#include "VerdaquinCore/InterceptEngine/SockDiag.hpp"

namespace verdaquin {

class SocketOwnerLookup {
public:
    SocketOwnerLookup() = default;
    ~SocketOwnerLookup();
    SocketOwnerLookup(const SocketOwnerLookup&) = delete;
    SocketOwnerLookup& operator=(const SocketOwnerLookup&) = delete;

    /// The owner of the socket at `peer` that is connected to `local` (both as this side sees
    /// them: the accepted socket's remote and local endpoints).
    SocketOwnerAnswer ownerOfPeer(const boost::asio::ip::tcp::endpoint& peer,
                                  const boost::asio::ip::tcp::endpoint& local);

    /// How the accepted connection's other end is named in a query.
    static TCPConnectionName peerSideOf(const boost::asio::ip::tcp::endpoint& peer,
                                        const boost::asio::ip::tcp::endpoint& local);

private:
    int fd_ = -1;
    std::uint32_t sequence_ = 0;
};

} // namespace verdaquin
