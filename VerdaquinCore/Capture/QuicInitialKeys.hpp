#pragma once
// QuicInitialKeys are the keys a QUIC client protects its Initial packets with (RFC 9001 5.2,
// RFC 9369 3.3). They come from nothing secret: the version's published salt and the Destination
// Connection ID of the client's first Initial, which is what lets an on-path reader open those
// packets and read the ClientHello inside. Pure; any thread.

#include <array>
#include <cstdint>
#include <span>

#include "VerdaquinCore/Capture/QuicLongHeader.hpp"

namespace verdaquin {

struct QuicInitialKeys {
    /// AEAD_AES_128_GCM key and IV for the payload.
    std::array<std::uint8_t, 16> key{};
    std::array<std::uint8_t, 12> iv{};
    /// AES-128 key for header protection.
    std::array<std::uint8_t, 16> headerProtection{};

    /// HKDF-SHA256 from the version's initial salt and `destinationConnectionId`, then the
    /// "client in" secret and the version's "quic"/"quicv2" key, iv and hp labels. Throws
    /// std::runtime_error only if OpenSSL itself fails.
    static QuicInitialKeys forClient(QuicVersion version, std::span<const std::uint8_t> destinationConnectionId);

    friend bool operator==(const QuicInitialKeys&, const QuicInitialKeys&) = default;
};

} // namespace verdaquin
