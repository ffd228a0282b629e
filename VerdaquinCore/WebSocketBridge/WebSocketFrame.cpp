#include "VerdaquinCore/WebSocketBridge/WebSocketFrame.hpp"

namespace verdaquin {

std::optional<std::uint16_t> WebSocketFrame::closeCode() const {
    if (payload.size() < 2) return std::nullopt;
    return static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]));
}

std::string WebSocketFrame::closeReason() const {
    // A 1-byte payload is refused by the decoder; should one come along it carries no reason.
    return payload.size() > 2 ? payload.substr(2) : std::string();
}

} // namespace verdaquin
