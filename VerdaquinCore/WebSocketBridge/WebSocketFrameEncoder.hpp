#pragma once
// WebSocketFrameEncoder: the frames the bridge writes to a client (RFC 6455 5.2): single, final,
// unmasked (servers never mask), reserved bits clear. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "VerdaquinCore/WebSocketBridge/WebSocketFrame.hpp"

namespace verdaquin {

class WebSocketFrameEncoder {
public:
    /// The header of a frame carrying `payloadSize` bytes; the payload follows it unchanged.
    static std::string header(WebSocketFrame::Opcode opcode, std::size_t payloadSize);
    /// A whole frame.
    static std::string frame(WebSocketFrame::Opcode opcode, std::string_view payload);
    /// A close frame's payload: empty when there is no code or it is 1005, 1006 or 1015 (local
    /// conditions, never sent); else the code big-endian and the reason, cut to the 123 bytes a
    /// control frame leaves it at a UTF-8 character boundary.
    static std::string closePayload(std::optional<std::uint16_t> code, std::string_view reason);
};

} // namespace verdaquin
