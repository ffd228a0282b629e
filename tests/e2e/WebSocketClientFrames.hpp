#pragma once
// Raw WebSocket frames for tests that speak the protocol by hand over a ProxyClient: what a
// client writes and what a server sends back, byte for byte.

#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/ProxyClient.hpp"

namespace verdaquin::test {

// A client frame: FIN set, masked as clients must.
inline std::string clientFrame(unsigned opcode, const std::string& payload) {
    std::string frame(1, static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
        frame += static_cast<char>(0x80 | payload.size());
    } else {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>((payload.size() >> 8) & 0xff);
        frame += static_cast<char>(payload.size() & 0xff);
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

// A server frame (unmasked, unfragmented).
inline std::optional<Frame> readFrame(ProxyClient& client) {
    auto start = client.readExactly(2);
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

} // namespace verdaquin::test
