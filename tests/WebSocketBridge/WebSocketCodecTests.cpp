// The bridge's client-side frame codec, the accept value and the UTF-8 repair: pure functions and
// a decoder fed the same bytes whole, split at every offset and byte by byte.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VerdaquinCore/WebSocketBridge/UTF8Repair.hpp"
#include "VerdaquinCore/WebSocketBridge/WebSocketAccept.hpp"
#include "VerdaquinCore/WebSocketBridge/WebSocketFrameDecoder.hpp"
#include "VerdaquinCore/WebSocketBridge/WebSocketFrameEncoder.hpp"

using namespace verdaquin;
using Opcode = WebSocketFrame::Opcode;

namespace {

// A client frame with an explicit first byte; `lengthBytes` forces the length encoding (0: the
// shortest, 2 or 8: the extended forms even when shorter would do).
std::string rawFrame(unsigned char first, const std::string& payload, bool masked = true, int lengthBytes = 0) {
    std::string f(1, static_cast<char>(first));
    const unsigned char maskBit = masked ? 0x80 : 0;
    const std::size_t n = payload.size();
    if (lengthBytes == 0) lengthBytes = n < 126 ? 0 : n <= 0xffff ? 2 : 8;
    if (lengthBytes == 0) {
        f += static_cast<char>(maskBit | n);
    } else if (lengthBytes == 2) {
        f += static_cast<char>(maskBit | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xff);
    } else {
        f += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((std::uint64_t(n) >> shift) & 0xff);
    }
    const char mask[4] = {0x37, static_cast<char>(0xfa), 0x21, 0x3d};
    if (masked) f.append(mask, 4);
    for (std::size_t i = 0; i < n; ++i) f += masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i];
    return f;
}

std::string frame(Opcode opcode, const std::string& payload, bool fin = true) {
    return rawFrame(static_cast<unsigned char>((fin ? 0x80 : 0) | static_cast<unsigned>(opcode)), payload);
}

std::string closeFrame(unsigned code, const std::string& reason = "") {
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    return frame(Opcode::close, payload + reason);
}

const char* name(Opcode opcode) {
    switch (opcode) {
    case Opcode::continuation: return "cont";
    case Opcode::text: return "text";
    case Opcode::binary: return "binary";
    case Opcode::close: return "close";
    case Opcode::ping: return "ping";
    case Opcode::pong: return "pong";
    }
    return "?";
}

std::string describe(const WebSocketFrame& f) {
    std::string payload = f.payload.size() > 16 ? std::to_string(f.payload.size()) + " bytes" : f.payload;
    return std::string(name(f.opcode)) + (f.fin ? "" : "-") + "(" + payload + ")";
}

// Feeds `pieces` the way the bridge does: each read's bytes until all are consumed.
std::string run(WebSocketFrameDecoder& decoder, const std::vector<std::string>& pieces) {
    std::string trace;
    for (const auto& piece : pieces) {
        std::string_view pending(piece);
        do {
            const auto result = decoder.feed(pending);
            EXPECT_LE(result.consumed, pending.size());
            pending.remove_prefix(result.consumed);
            if (result.status == WebSocketFrameDecoder::Status::needMore) {
                EXPECT_TRUE(pending.empty());
            } else if (result.status == WebSocketFrameDecoder::Status::frame) {
                trace += (trace.empty() ? "" : " ") + describe(decoder.takeFrame());
            } else {
                trace += (trace.empty() ? "" : " ") + ("fail(" + std::to_string(decoder.failureCode()) + ")");
                EXPECT_EQ(decoder.feed("\x81\x80\0\0\0\0").consumed, 0u) << "a failed decoder takes nothing more";
                return trace;
            }
        } while (!pending.empty());
    }
    return trace;
}

struct DecoderCase {
    const char* name;
    std::string input;
    std::string trace;
    /// The decoder's frame size limit.
    std::size_t limit = 1000;
};

std::vector<DecoderCase> decoderCases() {
    const std::string big(300, 'b');
    const std::string huge(70000, 'h');
    return {
        // RFC 6455 5.7: a single-frame masked text message.
        {"RFC sample", std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11), "text(Hello)"},
        {"binary, empty text", frame(Opcode::binary, std::string("\0\xff", 2)) + frame(Opcode::text, ""),
         "binary(" + std::string("\0\xff", 2) + ") text()"},
        {"16-bit length", frame(Opcode::binary, big), "binary(300 bytes)"},
        {"64-bit length over the limit", frame(Opcode::binary, huge), "fail(1009)", 69999},
        {"64-bit length", frame(Opcode::binary, huge), "binary(70000 bytes)", 100000},
        {"fragments with a control frame between them",
         frame(Opcode::text, "one ", false) + frame(Opcode::ping, "p") + frame(Opcode::continuation, "two ", false) +
             frame(Opcode::continuation, "three"),
         "text-(one ) ping(p) cont-(two ) cont(three)"},
        {"a new message after a finished fragmented one",
         frame(Opcode::binary, "a", false) + frame(Opcode::continuation, "b") + frame(Opcode::text, "c"),
         "binary-(a) cont(b) text(c)"},
        {"close with code and reason, pong, empty close",
         closeFrame(1000, "bye") + frame(Opcode::pong, "x") + frame(Opcode::close, ""),
         "close(" + std::string("\x03\xe8", 2) + "bye) pong(x) close()"},
        {"close codes at the edges of the allowed ranges",
         closeFrame(1003) + closeFrame(1007) + closeFrame(1014) + closeFrame(3000) + closeFrame(4999),
         "close(\x03\xeb) close(\x03\xef) close(\x03\xf6) close(\x0b\xb8) close(\x13\x87)"},
        {"125-byte ping", frame(Opcode::ping, std::string(125, 'p')), "ping(125 bytes)"},
        {"a limit-sized frame", frame(Opcode::binary, std::string(1000, 'x')), "binary(1000 bytes)"},
        // Refusals: protocol errors.
        {"unmasked", rawFrame(0x81, "hi", false), "fail(1002)"},
        {"RSV1", rawFrame(0xC1, "hi"), "fail(1002)"},
        {"RSV3", rawFrame(0x91, "hi"), "fail(1002)"},
        {"reserved data opcode", rawFrame(0x83, "hi"), "fail(1002)"},
        {"reserved control opcode", rawFrame(0x8B, "hi"), "fail(1002)"},
        {"fragmented ping", rawFrame(0x09, "p"), "fail(1002)"},
        {"126-byte ping", frame(Opcode::ping, std::string(126, 'p')), "fail(1002)"},
        {"126-byte close", frame(Opcode::close, std::string("\x03\xe8", 2) + std::string(124, 'r')), "fail(1002)"},
        {"continuation without a message", frame(Opcode::text, "a") + frame(Opcode::continuation, "b"),
         "text(a) fail(1002)"},
        {"new message inside a fragmented one", frame(Opcode::text, "a", false) + frame(Opcode::binary, "b"),
         "text-(a) fail(1002)"},
        {"16-bit length for 5 bytes", rawFrame(0x82, "12345", true, 2), "fail(1002)"},
        {"64-bit length for 300 bytes", rawFrame(0x82, big, true, 8), "fail(1002)"},
        {"64-bit length with the top bit set", std::string("\x82\xff\x80\0\0\0\0\0\0\x01", 10) + "mask",
         "fail(1002)"},
        {"1-byte close", frame(Opcode::close, "x"), "fail(1002)"},
        {"close code 999", closeFrame(999), "fail(1002)"},
        {"close code 1004", closeFrame(1004), "fail(1002)"},
        {"close code 1005", closeFrame(1005), "fail(1002)"},
        {"close code 1006", closeFrame(1006), "fail(1002)"},
        {"close code 1015", closeFrame(1015), "fail(1002)"},
        {"close code 2999", closeFrame(2999), "fail(1002)"},
        {"close code 5000", closeFrame(5000), "fail(1002)"},
        // Over the limit (1000 bytes in these cases): refused from the header alone.
        {"a frame over the limit", frame(Opcode::text, "ok") + frame(Opcode::binary, std::string(1001, 'x')),
         "text(ok) fail(1009)"},
        {"an over-limit header without its payload", rawFrame(0x82, std::string(1001, 'x')).substr(0, 8),
         "fail(1009)"},
    };
}

} // namespace

TEST(WebSocketFrameDecoderTest, SameFramesWholeSplitAtEveryOffsetAndByteByByte) {
    for (const auto& c : decoderCases()) {
        SCOPED_TRACE(c.name);
        {
            WebSocketFrameDecoder decoder(c.limit);
            EXPECT_EQ(run(decoder, {c.input}), c.trace) << "whole";
        }
        for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
            // In a large frame only the cuts near its ends say something the others do not.
            if (c.input.size() > 4096 && cut == 64) cut = c.input.size() - 64;
            WebSocketFrameDecoder decoder(c.limit);
            ASSERT_EQ(run(decoder, {c.input.substr(0, cut), c.input.substr(cut)}), c.trace) << "cut at " << cut;
        }
        if (c.input.size() > 4096) continue; // byte by byte for the large frames adds nothing
        std::vector<std::string> bytes;
        for (char b : c.input) bytes.emplace_back(1, b);
        WebSocketFrameDecoder decoder(c.limit);
        EXPECT_EQ(run(decoder, bytes), c.trace) << "byte by byte";
    }
}

TEST(WebSocketFrameDecoderTest, TheDefaultLimitIs16MiBDecidedFromTheHeader) {
    struct Case {
        std::uint64_t length;
        WebSocketFrameDecoder::Status status;
    };
    for (const Case c : {Case{16 * 1024 * 1024, WebSocketFrameDecoder::Status::needMore},
                         Case{16 * 1024 * 1024 + 1, WebSocketFrameDecoder::Status::failed}}) {
        std::string header("\x82\xff", 2);
        for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>((c.length >> shift) & 0xff);
        header += "mask";
        WebSocketFrameDecoder decoder;
        const auto result = decoder.feed(header);
        EXPECT_EQ(result.status, c.status) << c.length;
        EXPECT_EQ(result.consumed, header.size());
        if (c.status == WebSocketFrameDecoder::Status::failed) {
            EXPECT_EQ(decoder.failureCode(), 1009);
        }
    }
}

TEST(WebSocketFrameEncoderTest, ServerFramesAreFinalUnmaskedWithTheShortestLength) {
    struct Case {
        Opcode opcode;
        std::size_t size;
        std::string header;
    };
    const Case cases[] = {
        {Opcode::text, 5, std::string("\x81\x05", 2)}, // RFC 6455 5.7 unmasked "Hello"
        {Opcode::binary, 0, std::string("\x82\x00", 2)},
        {Opcode::pong, 125, std::string("\x8a\x7d", 2)},
        {Opcode::binary, 126, std::string("\x82\x7e\x00\x7e", 4)},
        {Opcode::binary, 65535, std::string("\x82\x7e\xff\xff", 4)},
        {Opcode::binary, 65536, std::string("\x82\x7f\0\0\0\0\0\x01\0\0", 10)},
        {Opcode::close, 2, std::string("\x88\x02", 2)},
    };
    for (const auto& c : cases) EXPECT_EQ(WebSocketFrameEncoder::header(c.opcode, c.size), c.header) << c.size;
    EXPECT_EQ(WebSocketFrameEncoder::frame(Opcode::text, "Hello"), std::string("\x81\x05Hello", 7));
}

TEST(WebSocketFrameEncoderTest, ClosePayloads) {
    const std::string euro = "\xE2\x82\xAC"; // 3 bytes
    struct Case {
        std::optional<std::uint16_t> code;
        std::string reason;
        std::string payload;
    };
    const Case cases[] = {
        {std::nullopt, "ignored", ""},
        {1005, "x", ""},
        {1006, "", ""},
        {1015, "", ""},
        {1000, "", std::string("\x03\xe8", 2)},
        {1000, "bye", std::string("\x03\xe8", 2) + "bye"},
        {4000, std::string(200, 'r'), std::string("\x0f\xa0", 2) + std::string(123, 'r')},
        // 122 bytes and a 3-byte character: the character does not fit and is left out whole.
        {1001, std::string(122, 'r') + euro, std::string("\x03\xe9", 2) + std::string(122, 'r')},
        {1001, std::string(120, 'r') + euro, std::string("\x03\xe9", 2) + std::string(120, 'r') + euro},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WebSocketFrameEncoder::closePayload(c.code, c.reason), c.payload) << c.code.value_or(0) << " " << c.reason.size();
}

TEST(WebSocketAcceptTest, TheRFCSampleKeyGivesTheRFCSampleAnswer) {
    EXPECT_EQ(webSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_NE(webSocketAccept("dGhlIHNhbXBsZSBub25jZR=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(UTF8RepairTest, InvalidSequencesBecomeReplacementCharacters) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string input;
        std::string output;
    };
    const Case cases[] = {
        {"ASCII", "hello", "hello"},
        {"2, 3 and 4 bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"lone continuation byte", "a\x80z", "a" + r + "z"},
        {"invalid byte", "a\xFFz", "a" + r + "z"},
        {"truncated at the end", "a\xE2\x82", "a" + r},
        {"truncated before ASCII", "\xF0\x9F\x98" "A", r + "A"},
        {"overlong encoding", "\xC0\xAF", r + r},
        {"overlong 3-byte", "\xE0\x80\xAF", r + r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(repairingUTF8(c.input), c.output) << c.name;
}
