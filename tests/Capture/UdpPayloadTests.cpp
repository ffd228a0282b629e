// udpPayloadOf on packets as the kernel's queue hands them over: IPv4 with and without options,
// IPv6 with and without extension headers before UDP; and what must give no payload, because the
// queue cannot judge it whole: fragments, other protocols, lengths that run past the packet.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "VerdaquinCore/Capture/UdpPayload.hpp"

using namespace verdaquin;
using Bytes = std::vector<std::uint8_t>;

namespace {

void put16(Bytes& out, std::size_t at, std::size_t value) {
    out[at] = static_cast<std::uint8_t>(value >> 8);
    out[at + 1] = static_cast<std::uint8_t>(value);
}

/// `header` zero bytes followed by `body`, in one allocation (g++ 12 misreads growing inserts).
Bytes headed(std::size_t header, const Bytes& body) {
    Bytes out(header + body.size(), 0);
    std::copy(body.begin(), body.end(), out.begin() + static_cast<std::ptrdiff_t>(header));
    return out;
}

Bytes udp(const Bytes& payload, std::size_t lengthField = 0) {
    Bytes datagram = headed(8, payload);
    put16(datagram, 0, 50000);
    put16(datagram, 2, 443);
    put16(datagram, 4, lengthField ? lengthField : payload.size() + 8);
    return datagram;
}

/// An IPv4 packet around `body`; `optionWords` 4-byte words of options.
Bytes ipv4(const Bytes& body, std::uint8_t protocol = 17, std::size_t fragment = 0,
           std::size_t optionWords = 0) {
    Bytes packet = headed(20 + optionWords * 4, body);
    packet[0] = static_cast<std::uint8_t>(0x40 | (5 + optionWords));
    put16(packet, 2, packet.size());
    put16(packet, 6, fragment);
    packet[8] = 64;
    packet[9] = protocol;
    return packet;
}

/// An IPv6 packet around `body`, whose first header is `next`; `extensions` go before it.
Bytes ipv6(const Bytes& body, std::uint8_t next, const Bytes& extensions = {}) {
    Bytes rest = headed(extensions.size(), body);
    std::copy(extensions.begin(), extensions.end(), rest.begin());
    Bytes packet = headed(40, rest);
    packet[0] = 0x60;
    put16(packet, 4, rest.size());
    packet[6] = next;
    packet[7] = 64;
    return packet;
}

/// An 8-byte hop-by-hop, routing or destination-options header followed by `next`.
Bytes extension(std::uint8_t next) {
    return Bytes{next, 0, 1, 4, 0, 0, 0, 0};
}

const Bytes quic{0xc3, 0x00, 0x00, 0x00, 0x01, 0x08, 0x11, 0x22};

struct Case {
    std::string name;
    Bytes packet;
    std::optional<Bytes> payload;
};

std::vector<Case> cases() {
    Bytes trailing = ipv4(udp(quic));
    trailing.push_back(0xee); // beyond the IP total length: not part of the datagram
    Bytes padded = udp(quic);
    padded.insert(padded.end(), {0xaa, 0xbb}); // past the UDP length: not payload
    Bytes ipv4Short = ipv4(udp(quic));
    put16(ipv4Short, 2, 2000);
    Bytes ipv6Short = ipv6(udp(quic), 17);
    put16(ipv6Short, 4, 2000);
    Bytes hopThenFragment = extension(44);
    hopThenFragment.insert(hopThenFragment.end(), {17, 0, 0, 0, 0, 0, 0, 1});
    return {
        {"ipv4", ipv4(udp(quic)), quic},
        {"ipv4WithOptions", ipv4(udp(quic), 17, 0, 2), quic},
        {"ipv4EmptyDatagram", ipv4(udp({})), Bytes{}},
        {"ipv4BytesPastTotalLengthIgnored", trailing, quic},
        {"udpLengthBoundsThePayload", ipv4(padded), quic},
        {"ipv4Tcp", ipv4(udp(quic), 6), std::nullopt},
        {"ipv4FirstFragment", ipv4(udp(quic), 17, 0x2000), std::nullopt},
        {"ipv4LaterFragment", ipv4(udp(quic), 17, 0x0010), std::nullopt},
        {"ipv4DontFragmentIsWhole", ipv4(udp(quic), 17, 0x4000), quic},
        {"ipv4TotalLengthPastPacket", ipv4Short, std::nullopt},
        {"udpLengthPastPacket", ipv4(udp(quic, 200)), std::nullopt},
        {"udpLengthBelowHeader", ipv4(udp(quic, 7)), std::nullopt},
        {"udpHeaderCut", ipv4(Bytes{0xc3, 0x50, 0x01}), std::nullopt},
        {"ipv4HeaderCut", Bytes{0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17}, std::nullopt},
        {"ipv6", ipv6(udp(quic), 17), quic},
        {"ipv6HopByHopThenUdp", ipv6(udp(quic), 0, extension(17)), quic},
        {"ipv6RoutingThenOptionsThenUdp",
         ipv6(udp(quic), 43,
              [] {
                  Bytes e = extension(60);
                  const Bytes more = extension(17);
                  e.insert(e.end(), more.begin(), more.end());
                  return e;
              }()),
         quic},
        {"ipv6Fragment", ipv6(udp(quic), 0, hopThenFragment), std::nullopt},
        {"ipv6Tcp", ipv6(udp(quic), 6), std::nullopt},
        {"ipv6PayloadLengthPastPacket", ipv6Short, std::nullopt},
        {"ipv6ExtensionPastPacket", ipv6(Bytes{}, 0, Bytes{17, 9}), std::nullopt},
        {"notIp", Bytes{0x20, 1, 2, 3}, std::nullopt},
        {"empty", Bytes{}, std::nullopt},
    };
}

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class UdpPayloadTest : public ::testing::TestWithParam<Case> {};

} // namespace

TEST_P(UdpPayloadTest, GivesTheWholeDatagramsPayloadOnly) {
    const auto& c = GetParam();
    const auto payload = udpPayloadOf(c.packet);
    ASSERT_EQ(payload.has_value(), c.payload.has_value());
    if (payload) {
        EXPECT_EQ(Bytes(payload->begin(), payload->end()), *c.payload);
    }
    // Every cut of a packet that has a payload is either read within the cut or refused.
    for (std::size_t cut = 0; cut < c.packet.size(); ++cut) {
        const auto shorter = udpPayloadOf(std::span<const std::uint8_t>(c.packet).first(cut));
        if (shorter) {
            EXPECT_LE(shorter->data() + shorter->size(), c.packet.data() + cut) << cut;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Capture, UdpPayloadTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& c) { return c.param.name; });
