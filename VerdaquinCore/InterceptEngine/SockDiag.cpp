#include "VerdaquinCore/InterceptEngine/SockDiag.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace verdaquin {

namespace {

struct Query {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

std::size_t addressBytes(int family) { return family == AF_INET6 ? 16 : 4; }

void putAddress(__be32 (&out)[4], const std::array<std::uint8_t, 16>& address, int family) {
    std::memcpy(out, address.data(), addressBytes(family));
}

// Whether `address` is the IPv4 address `v4` (4 bytes) written as IPv6: ::ffff:a.b.c.d.
bool isMapped(const __be32 (&address)[4], const std::uint8_t* v4) {
    static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(address);
    return std::memcmp(bytes, kPrefix, sizeof kPrefix) == 0 && std::memcmp(bytes + 12, v4, 4) == 0;
}

bool sameSocket(const inet_diag_msg& message, const TCPConnectionName& name) {
    const inet_diag_sockid& id = message.id;
    if (id.idiag_sport != htons(name.sourcePort) || id.idiag_dport != htons(name.destinationPort)) return false;
    if (message.idiag_family == name.family) {
        const std::size_t n = addressBytes(name.family);
        return std::memcmp(id.idiag_src, name.sourceAddress.data(), n) == 0 &&
               std::memcmp(id.idiag_dst, name.destinationAddress.data(), n) == 0;
    }
    // An IPv6 socket connected to an IPv4 address (a dual-stack client, as Java's are) is found
    // by the IPv4 query and described as IPv6, with both addresses mapped.
    return name.family == AF_INET && message.idiag_family == AF_INET6 &&
           isMapped(id.idiag_src, name.sourceAddress.data()) && isMapped(id.idiag_dst, name.destinationAddress.data());
}

} // namespace

std::string encodeSocketOwnerQuery(const TCPConnectionName& name, std::uint32_t sequence) {
    Query query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // No dump flag: the kernel looks the one socket up by its four-tuple.
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.header.nlmsg_seq = sequence;
    query.request.sdiag_family = static_cast<__u8>(name.family);
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0u;
    query.request.id.idiag_sport = htons(name.sourcePort);
    query.request.id.idiag_dport = htons(name.destinationPort);
    putAddress(query.request.id.idiag_src, name.sourceAddress, name.family);
    putAddress(query.request.id.idiag_dst, name.destinationAddress, name.family);
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return std::string(reinterpret_cast<const char*>(&query), sizeof query);
}

SocketOwnerAnswer parseSocketOwnerAnswer(std::string_view bytes, std::uint32_t sequence, const TCPConnectionName& name) {
    using Kind = SocketOwnerAnswer::Kind;
    std::size_t offset = 0;
    while (bytes.size() - offset >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, bytes.data() + offset, sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > bytes.size() - offset) {
            // A length that runs past the datagram: nothing after it can be trusted either.
            return {Kind::malformed};
        }
        const std::string_view payload = bytes.substr(offset + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
        offset += std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), bytes.size() - offset);
        if (header.nlmsg_seq != sequence) continue;

        if (header.nlmsg_type == NLMSG_ERROR) {
            if (payload.size() < sizeof(int)) return {Kind::malformed};
            int error = 0;
            std::memcpy(&error, payload.data(), sizeof error);
            if (error == 0) continue; // an acknowledgement, not an answer
            if (error == -ENOENT) return {Kind::noSocket};
            return {Kind::failed, 0, -error};
        }
        if (header.nlmsg_type == NLMSG_DONE) return {Kind::noSocket};
        if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        if (payload.size() < sizeof(inet_diag_msg)) return {Kind::malformed};
        inet_diag_msg message;
        std::memcpy(&message, payload.data(), sizeof message);
        if (!sameSocket(message, name)) continue;
        return {Kind::owner, static_cast<uid_t>(message.idiag_uid), 0, static_cast<ino_t>(message.idiag_inode)};
    }
    return {Kind::noAnswer};
}

} // namespace verdaquin
