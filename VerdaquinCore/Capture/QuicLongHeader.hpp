#pragma once
// QuicLongHeader reads the parts of a QUIC long-header packet that travel unprotected
// (RFC 9000 17.2): the version, the packet type, the connection IDs and where the packet ends, so
// that the packets coalesced in one datagram can be walked and an Initial's keys derived from its
// Destination Connection ID. It knows the two versions whose Initial packets we can open, 1 and 2
// (RFC 9369, which renumbers the packet types). Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace verdaquin {

enum class QuicVersion : std::uint32_t {
    v1 = 0x00000001,
    v2 = 0x6b3343cf,
};

struct QuicLongHeader {
    enum class Status {
        /// The fields below describe the packet.
        readable,
        /// A short-header packet (or no bytes at all).
        notLongHeader,
        /// A long header of a version other than 1 or 2 (version negotiation included).
        unknownVersion,
        /// A long header of version 1 or 2 whose fields are cut short or out of range.
        malformed,
    };
    enum class Type { initial, zeroRTT, handshake, retry };

    Status status = Status::malformed;
    QuicVersion version = QuicVersion::v1;
    Type type = Type::initial;
    std::span<const std::uint8_t> destinationConnectionId;
    std::span<const std::uint8_t> sourceConnectionId;
    /// Where the (protected) packet number starts, counted from the packet's first byte. Zero
    /// for a Retry packet, which has none.
    std::size_t packetNumberOffset = 0;
    /// The whole packet: header, packet number and protected payload. A Retry packet has no
    /// Length field and takes the rest of the datagram.
    std::size_t packetSize = 0;

    /// Reads the packet at the start of `datagram`.
    static QuicLongHeader read(std::span<const std::uint8_t> datagram);
};

/// The version a long header's version field names, when it is one we can read.
std::optional<QuicVersion> knownQuicVersion(std::uint32_t wireVersion);

} // namespace verdaquin
