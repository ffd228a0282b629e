#include "VerdaquinCore/WebSocketBridge/WebSocketFrameEncoder.hpp"

namespace verdaquin {

std::string WebSocketFrameEncoder::header(WebSocketFrame::Opcode opcode, std::size_t payloadSize) {
    std::string h(1, static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
    if (payloadSize < 126) {
        h += static_cast<char>(payloadSize);
    } else if (payloadSize <= 0xffff) {
        h += static_cast<char>(126);
        h += static_cast<char>(payloadSize >> 8);
        h += static_cast<char>(payloadSize & 0xff);
    } else {
        h += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((std::uint64_t(payloadSize) >> shift) & 0xff);
    }
    return h;
}

std::string WebSocketFrameEncoder::frame(WebSocketFrame::Opcode opcode, std::string_view payload) {
    std::string f = header(opcode, payload.size());
    f.append(payload);
    return f;
}

std::string WebSocketFrameEncoder::closePayload(std::optional<std::uint16_t> code, std::string_view reason) {
    if (!code || *code == 1005 || *code == 1006 || *code == 1015) return {};
    std::string payload;
    payload += static_cast<char>(*code >> 8);
    payload += static_cast<char>(*code & 0xff);
    if (reason.size() > 123) {
        std::size_t end = 123;
        while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80) --end;
        reason = reason.substr(0, end);
    }
    payload.append(reason);
    return payload;
}

} // namespace verdaquin
