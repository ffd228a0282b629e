// The checks over a parsed request head, one row per way a head is refused or read: framing
// headers (Content-Length and Transfer-Encoding alone, together, repeated), Host, version,
// method and target form, and what a passing head asks for.

#include <gtest/gtest.h>

#include <string>

#include "VerdaquinCore/InterceptEngine/RequestHeadCheck.hpp"

using namespace verdaquin;

namespace {

HTTPHeaders joined(HTTPHeaders first, const HTTPHeaders& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

HTTPHeaders withHost(const HTTPHeaders& more = {}) { return joined({{"Host", "api.example.test"}}, more); }

HTTPHeaders handshake(const HTTPHeaders& more = {}) {
    return joined(withHost({{"Connection", "Upgrade"},
                            {"Upgrade", "websocket"},
                            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                            {"Sec-WebSocket-Version", "13"}}),
                  more);
}

struct Case {
    const char* name;
    const char* method;
    const char* target;
    int minor; // HTTP/1.x
    HTTPHeaders headers;
    /// The refusal expected; "" when the head passes.
    std::string refusal;
    bool expectsContinue = false;
    bool closeToken = false;
    bool keepAliveToken = false;
    bool webSocket = false;
};

} // namespace

TEST(RequestHeadCheckTest, RefusesWhatTwoReadersCouldFrameDifferentlyAndReadsTheRest) {
    const std::string unsupportedTE = "unsupported Transfer-Encoding";
    const Case cases[] = {
        // Body framing.
        {"length alone", "POST", "/v1", 1, withHost({{"Content-Length", "5"}}), ""},
        {"chunked alone", "POST", "/v1", 1, withHost({{"Transfer-Encoding", "chunked"}}), ""},
        {"chunked any case", "POST", "/v1", 1, withHost({{"Transfer-Encoding", "CHUNKED"}}), ""},
        {"length and chunked", "POST", "/v1", 1,
         withHost({{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}), unsupportedTE},
        {"chunked then length", "POST", "/v1", 1,
         withHost({{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}), unsupportedTE},
        {"two lengths, same value", "POST", "/v1", 1, withHost({{"Content-Length", "5"}, {"content-length", "5"}}),
         "repeated Content-Length header"},
        {"two transfer-encodings", "POST", "/v1", 1,
         withHost({{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}), unsupportedTE},
        {"coding list", "POST", "/v1", 1, withHost({{"Transfer-Encoding", "gzip, chunked"}}), unsupportedTE},
        {"other coding", "POST", "/v1", 1, withHost({{"Transfer-Encoding", "identity"}}), unsupportedTE},
        {"chunked on 1.0", "POST", "/v1", 0, withHost({{"Transfer-Encoding", "chunked"}}),
         "Transfer-Encoding on HTTP/1.0"},
        // Host.
        {"no host on 1.1", "GET", "/", 1, {}, "missing Host header"},
        {"no host on 1.0", "GET", "/", 0, {}, ""},
        {"two hosts", "GET", "/", 1, withHost({{"HOST", "other.example"}}), "repeated Host header"},
        // Version, method, target.
        {"HTTP/1.2", "GET", "/", 2, withHost(), "unsupported HTTP version"},
        {"CONNECT", "CONNECT", "/", 1, withHost(), "CONNECT inside an intercepted connection"},
        {"asterisk with GET", "GET", "*", 1, withHost(), "asterisk target outside OPTIONS"},
        {"asterisk with OPTIONS", "OPTIONS", "*", 1, withHost(), ""},
        {"absolute URL", "GET", "https://evil.example/x", 1, withHost(), "request target not in origin form"},
        {"userinfo target", "GET", "@evil.example/x", 1, withHost(), "request target not in origin form"},
        {"empty target", "GET", "", 1, withHost(), "request target not in origin form"},
        {"DEL in target", "GET", "/a\x7f", 1, withHost(), "invalid character in request target"},
        {"dot-dot segment", "GET", "/v1/../admin", 1, withHost(), "dot segment in the request target path"},
        {"encoded dot-dot", "GET", "/v1/%2e%2E/admin", 1, withHost(), "dot segment in the request target path"},
        {"trailing dot", "GET", "/v1/.", 1, withHost(), "dot segment in the request target path"},
        {"three dots is a name", "GET", "/v1/.../x", 1, withHost(), ""},
        {"dots after the query", "GET", "/v1?next=../x", 1, withHost(), ""},
        // The checks come in order: the request line's before the headers'.
        {"bad version and two hosts", "GET", "/", 2, withHost({{"Host", "b"}}), "unsupported HTTP version"},
        // What a passing head asks for.
        {"expect continue", "POST", "/v1", 1, withHost({{"Expect", "100-Continue"}, {"Content-Length", "1"}}), "",
         true},
        {"close wins", "GET", "/", 1, withHost({{"Connection", "keep-alive, Close"}}), "", false, true, true},
        {"keep-alive on 1.0", "GET", "/", 0, withHost({{"Connection", "Keep-Alive"}}), "", false, false, true},
        {"websocket handshake", "GET", "/ws", 1, handshake(), "", false, false, false, true},
        {"handshake with a body length", "GET", "/ws", 1, handshake({{"Content-Length", "0"}}), ""},
        {"handshake on POST", "POST", "/ws", 1, handshake(), ""},
        {"handshake, bad key", "GET", "/ws", 1,
         withHost({{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "short=="},
                   {"Sec-WebSocket-Version", "13"}}),
         ""},
        {"handshake, version 8", "GET", "/ws", 1,
         withHost({{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                   {"Sec-WebSocket-Version", "8"}}),
         ""},
        {"handshake, two versions", "GET", "/ws", 1, handshake({{"Sec-WebSocket-Version", "13"}}), ""},
    };
    for (const auto& c : cases) {
        const RequestHeadCheck check = checkRequestHead(c.method, c.target, 1, c.minor, c.headers);
        EXPECT_EQ(check.refusal ? std::string(check.refusal) : std::string(), c.refusal) << c.name;
        EXPECT_EQ(check.passed(), c.refusal.empty()) << c.name;
        if (!check.passed()) continue;
        EXPECT_EQ(check.expectsContinue, c.expectsContinue) << c.name;
        EXPECT_EQ(check.closeToken, c.closeToken) << c.name;
        EXPECT_EQ(check.keepAliveToken, c.keepAliveToken) << c.name;
        EXPECT_EQ(check.webSocketHandshake, c.webSocket) << c.name;
    }
}

TEST(RequestHeadCheckTest, OnlyHTTP1IsServed) {
    for (const int major : {0, 2, 3}) {
        const RequestHeadCheck check = checkRequestHead("GET", "/", major, 1, withHost());
        ASSERT_FALSE(check.passed()) << major;
        EXPECT_STREQ(check.refusal, "unsupported HTTP version") << major;
    }
}
