#pragma once
// WebSocketFrame: one WebSocket frame as the bridge's codec sees it, payload already unmasked.
// A plain value; any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace verdaquin {

struct WebSocketFrame {
    enum class Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

    Opcode opcode = Opcode::binary;
    bool fin = true;
    std::string payload;

    bool isControl() const { return static_cast<std::uint8_t>(opcode) >= 8; }

    /// Of a close frame: the status code (none for a payload shorter than 2 bytes).
    std::optional<std::uint16_t> closeCode() const;
    /// Of a close frame: the bytes after the code, as sent (not necessarily UTF-8).
    std::string closeReason() const;

    bool operator==(const WebSocketFrame&) const = default;
};

} // namespace verdaquin
