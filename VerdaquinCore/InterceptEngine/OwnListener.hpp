#pragma once
// OwnListener: tells whether an address the engine is about to dial is its own listener, so a
// CONNECT that names the proxy itself (in any spelling: a loopback or unspecified address, the
// listen address, or any address of this machine when listening on a wildcard) is refused
// instead of spliced back into the front door, where each hop would hold two more descriptors
// for as long as the client cares to chain them. A plain value made once the listener is bound;
// read from every engine loop.

#include <cstdint>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace verdaquin {

class OwnListener {
public:
    /// Matches nothing (no listener yet).
    OwnListener() = default;
    explicit OwnListener(boost::asio::ip::tcp::endpoint listening) : listening_(listening), known_(true) {}

    /// Whether dialling `target` would reach this listener. Looks up the machine's addresses only
    /// when the port is ours, the listener is on a wildcard and the address is not one of the
    /// loopback, unspecified or listen addresses.
    bool matches(const boost::asio::ip::tcp::endpoint& target) const;

    /// The decision itself, with the machine's addresses given.
    static bool matches(const boost::asio::ip::tcp::endpoint& target, const boost::asio::ip::tcp::endpoint& listening,
                        const std::vector<boost::asio::ip::address>& localAddresses);

    /// The addresses of this machine's interfaces (empty when they cannot be listed).
    static std::vector<boost::asio::ip::address> localAddresses();

private:
    boost::asio::ip::tcp::endpoint listening_;
    bool known_ = false;
};

} // namespace verdaquin
