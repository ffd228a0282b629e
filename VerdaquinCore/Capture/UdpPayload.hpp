#pragma once
// The UDP payload of a packet as the kernel's packet queue hands it over: a whole IPv4 or IPv6
// packet, network header first. Only an unfragmented UDP datagram has a payload we can judge; a
// fragment, another protocol or a packet cut short gives none, and the queue lets it pass.
// Pure; any thread.

#include <cstdint>
#include <optional>
#include <span>

namespace verdaquin {

/// The bytes after the UDP header of `ipPacket`, bounded by the IP and UDP length fields.
std::optional<std::span<const std::uint8_t>> udpPayloadOf(std::span<const std::uint8_t> ipPacket);

} // namespace verdaquin
