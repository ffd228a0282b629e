#pragma once
// WebSocketFrameDecoder: reads the frames a WebSocket client sends (RFC 6455 5.2), with no I/O:
// fed bytes as they arrive, it yields one unmasked frame at a time, or a verdict that ends the
// connection with a close code: 1009 for a frame over the size limit (decided from the header,
// before any payload is held), 1002 for everything else the client may not send (unmasked
// frames, reserved bits or opcodes, fragmented or oversized control frames, non-minimal lengths,
// fragments out of sequence, a 1-byte close payload or a close code not allowed on the wire).
// Text is not checked for UTF-8 here: the bridge repairs it. One per connection, on its loop.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "VerdaquinCore/WebSocketBridge/WebSocketFrame.hpp"

namespace verdaquin {

class WebSocketFrameDecoder {
public:
    static constexpr std::size_t defaultMaxFrameBytes = 16 * 1024 * 1024;

    enum class Status { needMore, frame, failed };
    struct Result {
        Status status = Status::needMore;
        /// Bytes of the input used; the rest belongs to the next call. All of it on needMore.
        std::size_t consumed = 0;
    };

    explicit WebSocketFrameDecoder(std::size_t maxFrameBytes = defaultMaxFrameBytes) : maxFrameBytes_(maxFrameBytes) {}

    /// Consumes bytes up to the end of the next frame. After `frame`, takeFrame() hands it over;
    /// after `failed` (final: later calls consume nothing), failureCode() says how to close.
    Result feed(std::string_view bytes);
    WebSocketFrame takeFrame();

    std::uint16_t failureCode() const { return failureCode_; }
    /// A short reason for the close frame ("frame too large", "protocol error").
    std::string_view failureReason() const { return failureCode_ == 1009 ? "frame too large" : "protocol error"; }

    /// Whether `code` may appear in a close frame (RFC 6455 7.4 and the IANA registry).
    static bool isValidCloseCode(std::uint16_t code);

private:
    Result fail(std::uint16_t code, std::size_t consumed);
    bool checkFirstBytes();
    bool checkLength();
    bool checkComplete();

    std::size_t maxFrameBytes_;
    enum class State { header, payload, failed } state_ = State::header;
    std::array<unsigned char, 14> header_{};
    std::size_t headerHave_ = 0;
    std::size_t headerNeed_ = 2;
    std::uint64_t payloadLength_ = 0;
    std::array<unsigned char, 4> mask_{};
    WebSocketFrame frame_;
    bool messageOpen_ = false;
    std::uint16_t failureCode_ = 0;
};

} // namespace verdaquin
