#pragma once
// The sock_diag conversation that names the owner of a local TCP socket: the query for one
// connection seen from its other end, and the reading of the kernel's answer. No I/O here: the
// netlink socket lives in SocketOwnerLookup, so the answers can be tested with canned bytes.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace verdaquin {

/// One TCP connection on this host, named from the side whose owner is wanted: `source` is that
/// socket's own address and port (the client's, for a connection our listener accepted), and
/// `destination` the address and port it is connected to (our listener's). Addresses are in
/// network byte order, 4 bytes used for IPv4, 16 for IPv6.
struct TCPConnectionName {
    int family = 0; // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> sourceAddress{};
    std::uint16_t sourcePort = 0;
    std::array<std::uint8_t, 16> destinationAddress{};
    std::uint16_t destinationPort = 0;
};

/// What the kernel said about a socket.
struct SocketOwnerAnswer {
    enum class Kind {
        owner,      ///< found; `uid` owns it
        noSocket,   ///< no such socket (it is gone, or lives in another network namespace)
        failed,     ///< the kernel refused the query; `error` says why (an errno value)
        noAnswer,   ///< the bytes hold no answer to this query (yet)
        malformed,  ///< an answer to this query that cannot be read
    };
    Kind kind = Kind::noAnswer;
    uid_t uid = 0;
    int error = 0;
    /// The socket's inode number, which names it in its holders' /proc/PID/fd; 0 for a socket no
    /// process holds any more (orphaned while closing, or in TIME_WAIT).
    ino_t inode = 0;
};

/// The netlink message (header and inet_diag_req_v2) that asks for the socket `name` names.
std::string encodeSocketOwnerQuery(const TCPConnectionName& name, std::uint32_t sequence);

/// Reads the messages in `bytes` (one datagram from the netlink socket) and returns the answer to
/// the query numbered `sequence` about `name`. Messages for other sequence numbers (late answers
/// to earlier queries) are skipped; an entry for another socket is not taken for this one.
SocketOwnerAnswer parseSocketOwnerAnswer(std::string_view bytes, std::uint32_t sequence, const TCPConnectionName& name);

} // namespace verdaquin
