// Fuzzes WebSocketFrameDecoder: however the bytes are cut into reads, the frames and the verdict
// must equal those of a single read, every frame must respect the limits and the control-frame
// rules, and a failure must carry 1002 or 1009. Decoded close frames are re-encoded to check the
// encoder's close payload stays within a control frame.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzCheck.hpp"
#include "fuzz/FuzzTargets.hpp"
#include "VerdaquinCore/WebSocketBridge/UTF8Repair.hpp"
#include "VerdaquinCore/WebSocketBridge/WebSocketFrameDecoder.hpp"
#include "VerdaquinCore/WebSocketBridge/WebSocketFrameEncoder.hpp"

using namespace verdaquin;

namespace {

constexpr std::size_t kLimit = 4096;


struct Outcome {
    std::vector<WebSocketFrame> frames;
    std::uint16_t failure = 0;
};

Outcome decode(std::string_view input, std::size_t readSize) {
    WebSocketFrameDecoder decoder(kLimit);
    Outcome outcome;
    for (std::size_t at = 0; at < input.size() && outcome.failure == 0; at += readSize) {
        std::string_view read = input.substr(at, readSize);
        while (!read.empty()) {
            const auto result = decoder.feed(read);
            FUZZ_CHECK(result.consumed <= read.size());
            read.remove_prefix(result.consumed);
            if (result.status == WebSocketFrameDecoder::Status::needMore) {
                FUZZ_CHECK(read.empty());
            } else if (result.status == WebSocketFrameDecoder::Status::frame) {
                outcome.frames.push_back(decoder.takeFrame());
            } else {
                outcome.failure = decoder.failureCode();
                FUZZ_CHECK(decoder.feed(input).consumed == 0);
                break;
            }
        }
    }
    return outcome;
}

} // namespace

int verdaquin::fuzz::webSocketFrame(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t readSize = 1 + data[0] % 32;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    const Outcome whole = decode(input, input.size() + 1);
    const Outcome split = decode(input, readSize);
    FUZZ_CHECK(whole.failure == split.failure);
    FUZZ_CHECK(whole.frames == split.frames);
    FUZZ_CHECK(whole.failure == 0 || whole.failure == 1002 || whole.failure == 1009);

    bool inMessage = false;
    for (const auto& frame : whole.frames) {
        FUZZ_CHECK(frame.payload.size() <= kLimit);
        if (frame.isControl()) {
            FUZZ_CHECK(frame.fin && frame.payload.size() <= 125);
        } else {
            FUZZ_CHECK((frame.opcode == WebSocketFrame::Opcode::continuation) == inMessage);
            inMessage = !frame.fin;
        }
        if (frame.opcode == WebSocketFrame::Opcode::close) {
            FUZZ_CHECK(frame.payload.size() != 1);
            const auto code = frame.closeCode();
            FUZZ_CHECK(!code || WebSocketFrameDecoder::isValidCloseCode(*code));
            const std::string reason = repairingUTF8(frame.closeReason());
            FUZZ_CHECK(repairingUTF8(reason) == reason);
            FUZZ_CHECK(WebSocketFrameEncoder::closePayload(code, reason).size() <= 125);
        }
    }
    return 0;
}
