#include "VerdaquinCore/InterceptEngine/LocalUserGate.hpp"

#include <cstring>
#include <string>

#include "VerdaquinCore/Support/Log.hpp"

namespace verdaquin {

namespace {

std::set<uid_t> servedSet(uid_t self, const std::vector<uid_t>& served) {
    std::set<uid_t> all(served.begin(), served.end());
    all.insert(self);
    all.insert(0);
    return all;
}

std::string text(const boost::asio::ip::tcp::endpoint& peer) {
    return peer.address().to_string() + ":" + std::to_string(peer.port());
}

} // namespace

LocalUserGate::LocalUserGate(uid_t self, std::vector<uid_t> served, Refusal refusal)
    : served_(servedSet(self, served))
    , refusal_(refusal) {}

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
    if (answer.kind == Kind::owner && served_.contains(answer.uid)) return true;

    std::lock_guard<std::mutex> guard(lock_);
    switch (answer.kind) {
    case Kind::owner:
        logRefusedUser(answer.uid);
        break;
    case Kind::noSocket:
        logNoSocket(peer);
        break;
    case Kind::failed:
    case Kind::noAnswer:
    case Kind::malformed:
        logUnknownOwner(answer, peer);
        break;
    }
    return false;
}

void LocalUserGate::logRefusedUser(uid_t uid) {
    if (!refusedUsers_.insert(uid).second) return;
    if (refusal_ == Refusal::closed)
        log::engine().warn("refused a connection from uid {}: not this user's", uid);
    else
        log::provider().warn("relaying flows of uid {} to their destination untouched: not a user this proxy serves",
                             uid);
}

void LocalUserGate::logNoSocket(const boost::asio::ip::tcp::endpoint& peer) {
    // From another host or network namespace: no local account can be shown to own it.
    if (loggedNoSocket_) return;
    loggedNoSocket_ = true;
    if (refusal_ == Refusal::closed)
        log::engine().warn("refused a connection from {}: no local socket of this host owns it", text(peer));
    else
        log::provider().warn("relaying a flow from {} to its destination untouched: no local socket of this host "
                             "owns it",
                             text(peer));
}

void LocalUserGate::logUnknownOwner(const SocketOwnerAnswer& answer, const boost::asio::ip::tcp::endpoint& peer) {
    if (loggedFailure_) return;
    loggedFailure_ = true;
    const char* cause =
        answer.kind == SocketOwnerAnswer::Kind::failed ? std::strerror(answer.error) : "unreadable kernel answer";
    if (refusal_ == Refusal::closed)
        log::engine().error("refused a connection from {}: cannot find out which user owns it ({}); "
                            "--allow-other-users serves every local user",
                            text(peer), cause);
    else
        log::provider().error("relaying a flow from {} to its destination untouched: cannot find out which user "
                              "owns it ({}); --allow-other-users serves every local user",
                              text(peer), cause);
}

} // namespace verdaquin
