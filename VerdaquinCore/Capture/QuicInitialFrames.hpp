#pragma once
// QuicInitialFrames reads the decrypted payload of a client Initial packet (RFC 9000 12.4, 19):
// the frames an Initial may carry are PADDING, PING, ACK, CRYPTO and CONNECTION_CLOSE; any other
// frame, or one cut short, makes the whole packet unreadable, as it would for the server. Pure;
// any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace verdaquin {

struct QuicInitialFrames {
    struct Crypto {
        std::uint64_t offset = 0;
        /// Points into the payload given to read().
        std::span<const std::uint8_t> data;
    };

    /// The CRYPTO frames in the order they appear.
    std::vector<Crypto> crypto;
    /// The packet carries a CONNECTION_CLOSE frame: the client is giving up on the connection.
    bool connectionClose = false;

    /// Nothing when the payload holds no frame, a frame is cut short, a CRYPTO frame would reach
    /// past 2^62 - 1, or a frame type is not allowed in an Initial packet.
    static std::optional<QuicInitialFrames> read(std::span<const std::uint8_t> payload);
};

} // namespace verdaquin
