#include "VerdaquinCore/WebSocketBridge/WebSocketFrameDecoder.hpp"

#include <algorithm>
#include <utility>

namespace verdaquin {

namespace {
constexpr std::uint16_t protocolError = 1002;
constexpr std::uint16_t tooBig = 1009;
} // namespace

bool WebSocketFrameDecoder::isValidCloseCode(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

WebSocketFrameDecoder::Result WebSocketFrameDecoder::fail(std::uint16_t code, std::size_t consumed) {
    state_ = State::failed;
    failureCode_ = code;
    return {Status::failed, consumed};
}

// The first two bytes decide everything but the length's value.
bool WebSocketFrameDecoder::checkFirstBytes() {
    const unsigned char b0 = header_[0];
    const unsigned char b1 = header_[1];
    if (b0 & 0x70) return false; // no extension was negotiated
    const unsigned opcode = b0 & 0x0f;
    const bool fin = b0 & 0x80;
    switch (opcode) {
    case 0:
        if (!messageOpen_) return false;
        break;
    case 1:
    case 2:
        if (messageOpen_) return false; // RFC 6455 5.4: messages do not interleave
        break;
    case 8:
    case 9:
    case 10:
        if (!fin || (b1 & 0x7f) > 125) return false;
        break;
    default:
        return false;
    }
    if (!(b1 & 0x80)) return false; // client frames are masked
    frame_.opcode = static_cast<WebSocketFrame::Opcode>(opcode);
    frame_.fin = fin;
    const unsigned length = b1 & 0x7f;
    headerNeed_ = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + 4;
    return true;
}

// Called with the whole header: the length must use the shortest form (5.2).
bool WebSocketFrameDecoder::checkLength() {
    const unsigned length = header_[1] & 0x7f;
    if (length < 126) {
        payloadLength_ = length;
    } else if (length == 126) {
        payloadLength_ = (std::uint64_t(header_[2]) << 8) | header_[3];
        if (payloadLength_ < 126) return false;
    } else {
        payloadLength_ = 0;
        for (int i = 0; i < 8; ++i) payloadLength_ = (payloadLength_ << 8) | header_[2 + i];
        if (payloadLength_ >> 63 || payloadLength_ <= 0xffff) return false;
    }
    std::copy_n(header_.begin() + static_cast<std::ptrdiff_t>(headerNeed_ - 4), 4, mask_.begin());
    return true;
}

bool WebSocketFrameDecoder::checkComplete() {
    if (frame_.opcode == WebSocketFrame::Opcode::close) {
        if (frame_.payload.size() == 1) return false;
        if (auto code = frame_.closeCode(); code && !isValidCloseCode(*code)) return false;
    }
    if (!frame_.isControl()) messageOpen_ = !frame_.fin;
    return true;
}

WebSocketFrameDecoder::Result WebSocketFrameDecoder::feed(std::string_view bytes) {
    std::size_t used = 0;
    while (state_ != State::failed) {
        if (state_ == State::header) {
            const std::size_t take = std::min(headerNeed_ - headerHave_, bytes.size() - used);
            std::copy_n(bytes.data() + used, take, header_.begin() + static_cast<std::ptrdiff_t>(headerHave_));
            headerHave_ += take;
            used += take;
            if (headerHave_ < headerNeed_) return {Status::needMore, used};
            if (headerHave_ == 2) {
                if (!checkFirstBytes()) return fail(protocolError, used);
                continue;
            }
            if (!checkLength()) return fail(protocolError, used);
            if (payloadLength_ > maxFrameBytes_) return fail(tooBig, used);
            frame_.payload.clear();
            // The length is the client's word: memory follows the bytes that actually arrive.
            frame_.payload.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(payloadLength_, 64 * 1024)));
            state_ = State::payload;
        }
        const std::size_t have = frame_.payload.size();
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(payloadLength_ - have, bytes.size() - used));
        frame_.payload.append(bytes.data() + used, take);
        for (std::size_t i = have; i < have + take; ++i) frame_.payload[i] = static_cast<char>(frame_.payload[i] ^ mask_[i % 4]);
        used += take;
        if (frame_.payload.size() < payloadLength_) return {Status::needMore, used};
        if (!checkComplete()) return fail(protocolError, used);
        state_ = State::header;
        headerHave_ = 0;
        headerNeed_ = 2;
        return {Status::frame, used};
    }
    return {Status::failed, 0};
}

WebSocketFrame WebSocketFrameDecoder::takeFrame() {
    WebSocketFrame frame = std::move(frame_);
    frame_ = WebSocketFrame{};
    return frame;
}

} // namespace verdaquin
