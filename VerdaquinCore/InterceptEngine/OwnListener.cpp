#include "VerdaquinCore/InterceptEngine/OwnListener.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace verdaquin {

namespace ip = boost::asio::ip;

namespace {

// An IPv4 address written as IPv6 ("::ffff:127.0.0.1") is the IPv4 address.
ip::address plain(const ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    return a;
}

// Equal as addresses; an IPv6 scope (which interface a link-local address is on) does not matter:
// every interface is this machine's.
bool sameAddress(const ip::address& a, const ip::address& b) {
    if (a.is_v4() != b.is_v4()) return false;
    if (a.is_v4()) return a == b;
    return a.to_v6().to_bytes() == b.to_v6().to_bytes();
}

} // namespace

bool OwnListener::matches(const ip::tcp::endpoint& target, const ip::tcp::endpoint& listening,
                          const std::vector<ip::address>& localAddresses) {
    if (target.port() != listening.port()) return false;
    const ip::address to = plain(target.address());
    const ip::address at = plain(listening.address());
    // A loopback address, and an unspecified one (the kernel dials this machine for it), reach a
    // listener on this port whichever loopback or wildcard address it is bound to; refusing the
    // rare one that would not costs nothing.
    if (to.is_loopback() || to.is_unspecified() || sameAddress(to, at)) return true;
    if (!at.is_unspecified()) return false;
    return std::any_of(localAddresses.begin(), localAddresses.end(),
                       [&to](const ip::address& local) { return sameAddress(plain(local), to); });
}

bool OwnListener::matches(const ip::tcp::endpoint& target) const {
    if (!known_ || target.port() != listening_.port()) return false;
    if (matches(target, listening_, {})) return true;
    if (!plain(listening_.address()).is_unspecified()) return false;
    return matches(target, listening_, localAddresses());
}

std::vector<ip::address> OwnListener::localAddresses() {
    std::vector<ip::address> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return addresses;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr) continue;
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
            addresses.emplace_back(ip::address_v4(bytes));
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
            addresses.emplace_back(ip::address_v6(bytes, in6->sin6_scope_id));
        }
    }
    ::freeifaddrs(list);
    return addresses;
}

} // namespace verdaquin
