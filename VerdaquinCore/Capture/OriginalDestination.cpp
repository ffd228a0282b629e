#include "VerdaquinCore/Capture/OriginalDestination.hpp"

#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#ifndef IP6T_SO_ORIGINAL_DST
#define IP6T_SO_ORIGINAL_DST 80 // linux/netfilter_ipv6/ip6_tables.h, which does not build as C++
#endif

namespace verdaquin {

namespace asio = boost::asio;
using asio::ip::tcp;

std::optional<tcp::endpoint> originalDestination(const tcp::socket& socket) {
    boost::system::error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (ec) return std::nullopt;
    const int fd = const_cast<tcp::socket&>(socket).native_handle();
    if (local.address().is_v4()) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &address, &length) != 0) return std::nullopt;
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &address.sin_addr, bytes.size());
        return tcp::endpoint(asio::ip::address_v4(bytes), ntohs(address.sin_port));
    }
    sockaddr_in6 address{};
    socklen_t length = sizeof address;
    if (::getsockopt(fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &address, &length) != 0) return std::nullopt;
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &address.sin6_addr, bytes.size());
    return tcp::endpoint(asio::ip::address_v6(bytes), ntohs(address.sin6_port));
}

std::string describeEndpoint(const tcp::endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(endpoint.port());
}

} // namespace verdaquin
