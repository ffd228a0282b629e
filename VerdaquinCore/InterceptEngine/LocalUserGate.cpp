#include "VerdaquinCore/InterceptEngine/LocalUserGate.hpp"

#include <cstring>

#include "VerdaquinCore/Support/Log.hpp"

namespace verdaquin {

LocalUserGate::LocalUserGate(uid_t self) : self_(self) {}

bool LocalUserGate::admits(const boost::asio::ip::tcp::socket& socket, SocketOwnerLookup& lookup) {
    boost::system::error_code peerError, localError;
    const auto peer = socket.remote_endpoint(peerError);
    const auto local = socket.local_endpoint(localError);
    // A connection already reset by its client has no other end left to ask about.
    if (peerError || localError) return false;
    return admits(lookup.ownerOfPeer(peer, local), peer);
}

bool LocalUserGate::admits(const SocketOwnerAnswer& answer, const boost::asio::ip::tcp::endpoint& peer) {
    using Kind = SocketOwnerAnswer::Kind;
    if (answer.kind == Kind::owner && (answer.uid == self_ || answer.uid == 0)) return true;

    std::lock_guard<std::mutex> guard(lock_);
    switch (answer.kind) {
    case Kind::owner:
        if (refusedUsers_.insert(answer.uid).second)
            log::engine().warn("refused a connection from uid {}: not this user's", answer.uid);
        break;
    case Kind::noSocket:
        // From another host or network namespace: no local account can be shown to own it.
        if (!loggedNoSocket_) {
            loggedNoSocket_ = true;
            log::engine().warn("refused a connection from {}:{}: no local socket of this host owns it",
                               peer.address().to_string(), peer.port());
        }
        break;
    case Kind::failed:
    case Kind::noAnswer:
    case Kind::malformed:
        if (!loggedFailure_) {
            loggedFailure_ = true;
            log::engine().error("refused a connection from {}:{}: cannot find out which user owns it ({}); "
                                "--allow-other-users serves every local user",
                                peer.address().to_string(), peer.port(),
                                answer.kind == Kind::failed ? std::strerror(answer.error) : "unreadable kernel answer");
        }
        break;
    }
    return false;
}

} // namespace verdaquin
