#include "VerdaquinCore/Capture/UdpPayload.hpp"

#include <cstddef>

namespace verdaquin {

namespace {

constexpr std::uint8_t udpProtocol = 17;
constexpr std::size_t udpHeaderSize = 8;

std::size_t u16At(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::size_t{bytes[at]} << 8 | bytes[at + 1];
}

std::optional<std::span<const std::uint8_t>> payloadOfUdp(std::span<const std::uint8_t> udp) {
    if (udp.size() < udpHeaderSize) return std::nullopt;
    const std::size_t length = u16At(udp, 4);
    if (length < udpHeaderSize || length > udp.size()) return std::nullopt;
    return udp.subspan(udpHeaderSize, length - udpHeaderSize);
}

std::optional<std::span<const std::uint8_t>> payloadOfIPv4(std::span<const std::uint8_t> packet) {
    if (packet.size() < 20) return std::nullopt;
    const std::size_t headerSize = std::size_t{packet[0] & 0x0fu} * 4;
    const std::size_t totalLength = u16At(packet, 2);
    if (headerSize < 20 || totalLength < headerSize || totalLength > packet.size()) return std::nullopt;
    // More-fragments set or a fragment offset: the datagram is not whole here.
    if ((u16At(packet, 6) & 0x3fffu) != 0 || packet[9] != udpProtocol) return std::nullopt;
    return payloadOfUdp(packet.subspan(headerSize, totalLength - headerSize));
}

std::optional<std::span<const std::uint8_t>> payloadOfIPv6(std::span<const std::uint8_t> packet) {
    constexpr std::size_t fixedHeader = 40;
    if (packet.size() < fixedHeader) return std::nullopt;
    const std::size_t end = fixedHeader + u16At(packet, 4);
    if (end > packet.size()) return std::nullopt;
    std::uint8_t next = packet[6];
    std::size_t at = fixedHeader;
    // Hop-by-hop, routing and destination options may come before the UDP header; a fragment
    // header (44) or anything else means no whole UDP datagram.
    for (int headers = 0; next != udpProtocol; ++headers) {
        if ((next != 0 && next != 43 && next != 60) || headers == 8 || at + 2 > end) return std::nullopt;
        const std::size_t size = (std::size_t{packet[at + 1]} + 1) * 8;
        next = packet[at];
        at += size;
        if (at > end) return std::nullopt;
    }
    return payloadOfUdp(packet.subspan(at, end - at));
}

} // namespace

std::optional<std::span<const std::uint8_t>> udpPayloadOf(std::span<const std::uint8_t> ipPacket) {
    if (ipPacket.empty()) return std::nullopt;
    switch (ipPacket[0] >> 4) {
    case 4:
        return payloadOfIPv4(ipPacket);
    case 6:
        return payloadOfIPv6(ipPacket);
    default:
        return std::nullopt;
    }
}

} // namespace verdaquin
