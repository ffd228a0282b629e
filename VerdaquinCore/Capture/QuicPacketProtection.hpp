#pragma once
// Removing the protection from a client Initial packet (RFC 9001 5.3 to 5.5): the header
// protection mask (AES-128 over a sample of the ciphertext), the packet number it hides, and the
// AES-128-GCM payload, whose tag must verify. Pure functions over one packet's bytes; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "VerdaquinCore/Capture/QuicInitialKeys.hpp"

namespace verdaquin {

/// The ciphertext sample the header protection mask is made from, and the tag after the payload.
inline constexpr std::size_t quicSampleSize = 16;
inline constexpr std::size_t quicTagSize = 16;

/// The five mask bytes: AES-128-ECB of `sample` under the header protection key, first 5 bytes.
std::array<std::uint8_t, 5> quicHeaderProtectionMask(const std::array<std::uint8_t, 16>& headerProtectionKey,
                                                     std::span<const std::uint8_t, quicSampleSize> sample);

/// The full packet number whose low `bits` bits are `truncated`, chosen closest to the one after
/// `largest` (the largest packet number opened so far; none before the first), RFC 9000 A.3.
std::uint64_t decodeQuicPacketNumber(std::optional<std::uint64_t> largest, std::uint64_t truncated, unsigned bits);

struct QuicUnprotectedPacket {
    std::uint64_t packetNumber = 0;
    /// The decrypted payload: the packet's frames.
    std::vector<std::uint8_t> frames;
};

/// Opens one long-header packet (`packet` is exactly its bytes; its packet number starts at
/// `packetNumberOffset`). Nothing when the packet is too short to hold a sample and a tag, when
/// the tag does not verify, or when the reserved header bits are set once the protection is off.
std::optional<QuicUnprotectedPacket> unprotectQuicPacket(std::span<const std::uint8_t> packet,
                                                         std::size_t packetNumberOffset, const QuicInitialKeys& keys,
                                                         std::optional<std::uint64_t> largestPacketNumber);

} // namespace verdaquin
