#pragma once
// LocalUserGate: which accepted connections the engine serves when only this user's processes
// may use it. The listener is on loopback, where every local account can connect, and a
// signed-in engine would otherwise route another account's requests with this device's token.
// A connection is served when the kernel names this process's user (or root) as the owner of its
// other end; anything else is refused, and each refused user is logged once.
//
// Thread-safe: one gate is shared by every event loop; each loop has its own SocketOwnerLookup.

#include <mutex>
#include <set>
#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>

#include "VerdaquinCore/InterceptEngine/SockDiag.hpp"
#include "VerdaquinCore/InterceptEngine/SocketOwnerLookup.hpp"

namespace verdaquin {

class LocalUserGate {
public:
    explicit LocalUserGate(uid_t self);

    /// Whether the connection `socket` (just accepted) may be served, asking `lookup`.
    bool admits(const boost::asio::ip::tcp::socket& socket, SocketOwnerLookup& lookup);
    /// The same decision for an answer already at hand; `peer` names the client in log lines.
    bool admits(const SocketOwnerAnswer& answer, const boost::asio::ip::tcp::endpoint& peer);

private:
    const uid_t self_;
    std::mutex lock_; // guards the members below
    std::set<uid_t> refusedUsers_;
    bool loggedNoSocket_ = false;
    bool loggedFailure_ = false;
};

} // namespace verdaquin
