#include "VerdaquinCore/Capture/QuicLongHeader.hpp"

#include "VerdaquinCore/Capture/QuicByteReader.hpp"

namespace verdaquin {

namespace {

// Both versions cap connection IDs at 20 bytes (RFC 9000 17.2).
constexpr std::size_t maxConnectionIdSize = 20;

// The two type bits of the first byte; version 2 moved every type up by one (RFC 9369 3.2).
QuicLongHeader::Type typeOf(QuicVersion version, std::uint8_t firstByte) {
    static constexpr QuicLongHeader::Type v1Types[] = {QuicLongHeader::Type::initial, QuicLongHeader::Type::zeroRTT,
                                                       QuicLongHeader::Type::handshake, QuicLongHeader::Type::retry};
    unsigned bits = (firstByte >> 4) & 0x03;
    if (version == QuicVersion::v2) bits = (bits + 3) & 0x03;
    return v1Types[bits];
}

} // namespace

std::optional<QuicVersion> knownQuicVersion(std::uint32_t wireVersion) {
    switch (wireVersion) {
    case static_cast<std::uint32_t>(QuicVersion::v1):
        return QuicVersion::v1;
    case static_cast<std::uint32_t>(QuicVersion::v2):
        return QuicVersion::v2;
    default:
        return std::nullopt;
    }
}

QuicLongHeader QuicLongHeader::read(std::span<const std::uint8_t> datagram) {
    QuicLongHeader header;
    if (datagram.empty() || (datagram[0] & 0x80) == 0) {
        header.status = Status::notLongHeader;
        return header;
    }
    QuicByteReader in(datagram);
    const std::uint8_t firstByte = *in.byte();
    const auto wireVersion = in.integer(4);
    if (!wireVersion) return header;
    const auto version = knownQuicVersion(static_cast<std::uint32_t>(*wireVersion));
    if (!version) {
        header.status = Status::unknownVersion;
        return header;
    }
    header.version = *version;
    header.type = typeOf(*version, firstByte);
    const auto dcidSize = in.byte();
    if (!dcidSize || *dcidSize > maxConnectionIdSize) return header;
    const auto dcid = in.bytes(*dcidSize);
    const auto scidSize = dcid ? in.byte() : std::nullopt;
    if (!scidSize || *scidSize > maxConnectionIdSize) return header;
    const auto scid = in.bytes(*scidSize);
    // The fixed bit is always set in versions 1 and 2 before a peer has agreed to grease it,
    // which a client's first packets cannot have.
    if (!scid || (firstByte & 0x40) == 0) return header;
    header.destinationConnectionId = *dcid;
    header.sourceConnectionId = *scid;
    if (header.type == Type::retry) {
        header.packetSize = datagram.size();
        header.status = Status::readable;
        return header;
    }
    if (header.type == Type::initial) {
        const auto tokenSize = in.varint();
        if (!tokenSize || !in.bytes(*tokenSize)) return header;
    }
    const auto length = in.varint();
    if (!length || *length > in.remaining()) return header;
    header.packetNumberOffset = in.position();
    header.packetSize = in.position() + static_cast<std::size_t>(*length);
    header.status = Status::readable;
    return header;
}

} // namespace verdaquin
