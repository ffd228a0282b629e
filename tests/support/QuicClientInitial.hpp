#pragma once
// Builds client Initial packets the way a QUIC client does (RFC 9001 5): frames in, a protected
// packet out (AES-128-GCM over the payload, then header protection), with the keys the
// Destination Connection ID gives. Tests and the fuzzer use it to make ClientHellos spread over
// packets in any arrangement, which recorded captures could not vary. Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "VerdaquinCore/Capture/QuicLongHeader.hpp"

namespace verdaquin::test {

using Bytes = std::vector<std::uint8_t>;

struct QuicClientInitial {
    QuicVersion version = QuicVersion::v1;
    Bytes destinationConnectionId;
    Bytes sourceConnectionId;
    Bytes token;
    std::uint64_t packetNumber = 0;
    /// 1 to 4 bytes on the wire.
    std::size_t packetNumberLength = 4;
    /// The two reserved bits of the first byte (0 to 3); a client always sends 0.
    std::uint8_t reservedBits = 0;
    /// The plaintext payload: the frames, padding included.
    Bytes frames;

    /// The protected packet.
    Bytes protect() const;
};

/// `value` as a QUIC variable-length integer in its shortest form.
void appendQuicVarint(Bytes& out, std::uint64_t value);
/// A CRYPTO frame carrying `data` at `offset`.
Bytes quicCryptoFrame(std::uint64_t offset, std::span<const std::uint8_t> data);
/// Hex digits (spaces and line breaks ignored) to bytes.
Bytes fromHex(std::string_view hex);
std::string toHex(std::span<const std::uint8_t> bytes);

} // namespace verdaquin::test
