#pragma once
// Raw WebSocket frames for tests that speak the protocol by hand over a ProxyClient: what a
// client writes and what a server sends back, byte for byte.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/ProxyClient.hpp"

namespace verdaquin::test {

// A client frame, masked as clients must; `fin` clear for all but the last frame of a message.
inline std::string clientFrame(unsigned opcode, const std::string& payload, bool fin = true) {
    std::string frame(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
    if (payload.size() < 126) {
        frame += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() <= 0xffff) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>((payload.size() >> 8) & 0xff);
        frame += static_cast<char>(payload.size() & 0xff);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>((std::uint64_t(payload.size()) >> shift) & 0xff);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
}

struct Frame {
    unsigned opcode = 0;
    std::string payload;
};

// A server frame (unmasked, unfragmented), waiting up to `beginWithin` for it to begin; once
// begun, the rest may take up to 10 s.
inline std::optional<Frame> readFrame(ProxyClient& client,
                                      std::chrono::milliseconds beginWithin = std::chrono::seconds(10)) {
    auto start = client.readExactly(2, beginWithin);
    if (!start) return std::nullopt;
    Frame frame;
    frame.opcode = static_cast<unsigned char>((*start)[0]) & 0x0f;
    std::uint64_t length = static_cast<unsigned char>((*start)[1]) & 0x7f;
    if (length >= 126) {
        auto extended = client.readExactly(length == 126 ? 2 : 8);
        if (!extended) return std::nullopt;
        length = 0;
        for (unsigned char c : *extended) length = (length << 8) | c;
    }
    auto payload = client.readExactly(static_cast<std::size_t>(length));
    if (!payload) return std::nullopt;
    frame.payload = std::move(*payload);
    return frame;
}

// The status code a close frame's payload carries; 1005 (none) when it has none.
inline unsigned closeCode(const Frame& frame) {
    if (frame.payload.size() < 2) return 1005;
    return static_cast<unsigned>(static_cast<unsigned char>(frame.payload[0])) << 8 |
           static_cast<unsigned char>(frame.payload[1]);
}

} // namespace verdaquin::test
