#pragma once
// LocalUserGate: which local users' connections are served. Loopback listeners and captured flows
// reach us from every local account, and a signed-in engine would otherwise route another
// account's requests with this device's token. A connection is served when the kernel names
// this process's user, root or one of the users it serves as the owner of the client's socket;
// anything else is turned away (closed on the explicit listener, relayed untouched by the
// capture), and each turned-away user is logged once.
//
// Thread-safe: one gate is shared by every event loop; each loop has its own SocketOwnerLookup.

#include <mutex>
#include <set>
#include <vector>
#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>

#include "VerdaquinCore/InterceptEngine/SockDiag.hpp"
#include "VerdaquinCore/InterceptEngine/SocketOwnerLookup.hpp"

namespace verdaquin {

class LocalUserGate {
public:
    /// What becomes of a connection the gate turns away; it decides the log lines' wording.
    enum class Refusal {
        closed,           ///< the explicit listener closes it (on the "engine" logger)
        relayedUntouched, ///< the capture sends it to its destination as it came ("provider")
    };

    /// Serves `self`, root and `served`.
    explicit LocalUserGate(uid_t self, std::vector<uid_t> served = {}, Refusal refusal = Refusal::closed);

    /// Whether the connection `socket` (just accepted) may be served, asking `lookup`.
    bool admits(const boost::asio::ip::tcp::socket& socket, SocketOwnerLookup& lookup);
    /// The same decision for an answer already at hand; `peer` names the client in log lines.
    bool admits(const SocketOwnerAnswer& answer, const boost::asio::ip::tcp::endpoint& peer);

private:
    void logRefusedUser(uid_t uid);
    void logNoSocket(const boost::asio::ip::tcp::endpoint& peer);
    void logUnknownOwner(const SocketOwnerAnswer& answer, const boost::asio::ip::tcp::endpoint& peer);

    const std::set<uid_t> served_;
    const Refusal refusal_;
    std::mutex lock_; // guards the members below
    std::set<uid_t> refusedUsers_;
    bool loggedNoSocket_ = false;
    bool loggedFailure_ = false;
};

} // namespace verdaquin
