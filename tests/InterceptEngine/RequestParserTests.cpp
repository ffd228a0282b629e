#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VerdaquinCore/HTTP/HopByHopHeaders.hpp"
#include "VerdaquinCore/HTTP/RequestBody.hpp"
#include "VerdaquinCore/InterceptEngine/ParsedRequest.hpp"
#include "VerdaquinCore/InterceptEngine/RequestParser.hpp"

using namespace verdaquin;
using Event = RequestParser::Event;
using Error = RequestParser::Error;

namespace {

std::string describeHead(const RequestParser::Head& head) {
    std::string text = "head(" + head.method + " " + head.target + " " + std::to_string(head.versionMajor) + "." +
        std::to_string(head.versionMinor);
    if (!head.keepAlive) {
        text += " close";
    }
    if (head.expectsContinue) {
        text += " continue";
    }
    if (head.webSocketUpgrade) {
        text += " websocket";
    }
    if (head.contentLength) {
        text += " length=" + std::to_string(*head.contentLength);
    }
    if (head.chunked) {
        text += " chunked";
    }
    text += " [";
    for (std::size_t i = 0; i < head.headers.size(); ++i) {
        text += (i == 0 ? "" : ",") + head.headers[i].first + "=" + head.headers[i].second;
    }
    return text + "])";
}

// Drives a parser the way a connection does: bytes arrive in `pieces`, land in a buffer, and the
// parser is fed the unconsumed bytes until it asks for more. Consecutive body events are joined,
// since where a body is cut depends on the reads. After a WebSocket head the rest is raw.
std::string run(RequestParser& parser, const std::vector<std::string>& pieces) {
    std::string trace;
    std::string buffer;
    std::string body;
    bool raw = false;
    auto add = [&](const std::string& item) {
        if (!body.empty()) {
            trace += (trace.empty() ? "" : " ") + ("body(" + body + ")");
            body.clear();
        }
        if (!item.empty()) {
            trace += (trace.empty() ? "" : " ") + item;
        }
    };
    for (const auto& piece : pieces) {
        buffer += piece;
        while (!raw) {
            const auto result = parser.feed(buffer);
            if (result.event == Event::error) {
                add(parser.error() == Error::headTooLarge ? "error(headTooLarge)" : "error(badRequest)");
                EXPECT_FALSE(parser.errorReason().empty());
                return trace;
            }
            EXPECT_LE(result.consumed, buffer.size());
            if (result.event == Event::needMore) {
                EXPECT_EQ(result.consumed, buffer.size());
                buffer.clear();
                break;
            }
            if (result.event == Event::body) {
                EXPECT_GE(result.body.data(), buffer.data());
                EXPECT_LE(result.body.data() + result.body.size(), buffer.data() + result.consumed);
                EXPECT_FALSE(result.body.empty());
                body += result.body;
            } else if (result.event == Event::head) {
                add(describeHead(parser.head()));
                raw = parser.head().webSocketUpgrade;
            } else {
                add("end");
            }
            buffer.erase(0, result.consumed);
        }
    }
    add("");
    if (raw) {
        trace += " raw(" + buffer + ")";
    }
    return trace;
}

std::string runWhole(const std::string& input, RequestParser::Limits limits = {}) {
    RequestParser parser(limits);
    return run(parser, {input});
}

// The same trace must come out whatever the reads: split at every offset, and byte by byte.
void expectSameAtEverySplit(const std::string& name, const std::string& input, const std::string& expected,
                            RequestParser::Limits limits = {}) {
    EXPECT_EQ(runWhole(input, limits), expected) << name;
    for (std::size_t at = 0; at <= input.size(); ++at) {
        RequestParser parser(limits);
        EXPECT_EQ(run(parser, {input.substr(0, at), input.substr(at)}), expected) << name << " split at " << at;
    }
    std::vector<std::string> bytes;
    for (const char b : input) {
        bytes.emplace_back(1, b);
    }
    RequestParser parser(limits);
    EXPECT_EQ(run(parser, bytes), expected) << name << " byte by byte";
}

struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(RequestParserTest, GoodRequestsGiveTheSameEventsWhateverTheReads) {
    const std::vector<Case> cases = {
        {"GET with query", "GET /v1/models?limit=2&x=%20y HTTP/1.1\r\nHost: api.example.com\r\nAccept: */*\r\n\r\n",
         "head(GET /v1/models?limit=2&x=%20y 1.1 [Host=api.example.com,Accept=*/*]) end"},
        {"POST with Content-Length",
         "POST /v1/chat HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\nhello world",
         "head(POST /v1/chat 1.1 length=11 [Host=a,Content-Length=11]) body(hello world) end"},
        {"empty Content-Length body", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n",
         "head(POST / 1.1 length=0 [Host=a,Content-Length=0]) end"},
        {"chunked with extension and trailers dropped",
         "POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n"
         "5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Checksum: 1\r\nX-Other: 2\r\n\r\n",
         "head(POST /up 1.1 chunked [Host=a,Transfer-Encoding=Chunked]) body(hello world) end"},
        {"chunk data holding CR LF", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n\r\n\r\n\r\n0\r\n\r\n",
         "head(POST / 1.1 chunked [Host=a,Transfer-Encoding=chunked]) body(\r\n\r\n) end"},
        {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", "head(GET / 1.0 close []) end"},
        {"OPTIONS asterisk", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "head(OPTIONS * 1.1 [Host=a]) end"},
        {"PATCH", "PATCH /x HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}",
         "head(PATCH /x 1.1 length=2 [Host=a,Content-Length=2]) body({}) end"},
        {"header text as received, spaces around values dropped",
         "GET / HTTP/1.1\r\nhOsT: a\r\nX-Empty:\r\nX-Pad: \t padded value \t\r\nX-Dup: 1\r\nX-Dup: 2\r\n"
         "X-Latin: caf\xC3\xA9\r\n\r\n",
         "head(GET / 1.1 [hOsT=a,X-Empty=,X-Pad=padded value,X-Dup=1,X-Dup=2,X-Latin=caf\xC3\xA9]) end"},
        {"Expect 100-continue", "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\nx",
         "head(POST / 1.1 continue length=1 [Host=a,Expect=100-Continue,Content-Length=1]) body(x) end"},
        {"other Expect value", "GET / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue-please\r\n\r\n",
         "head(GET / 1.1 [Host=a,Expect=100-continue-please]) end"},
        {"empty lines before the request line", "\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", "head(GET / 1.1 [Host=a]) end"},
        {"three pipelined requests",
         "GET /1 HTTP/1.1\r\nHost: a\r\n\r\n"
         "POST /2 HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
         "DELETE /3 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
         "head(GET /1 1.1 [Host=a]) end head(POST /2 1.1 length=3 [Host=a,Content-Length=3]) body(abc) end "
         "head(DELETE /3 1.1 close [Host=a,Connection=close]) end"},
        {"WebSocket upgrade hands back the raw bytes",
         "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
         "\x81\x85\x01\x02\x03\x04GET / HTTP/1.1\r\n",
         "head(GET /ws 1.1 websocket [Host=a,Connection=Upgrade,Upgrade=WebSocket,"
         "Sec-WebSocket-Key=dGhlIHNhbXBsZSBub25jZQ==,Sec-WebSocket-Version=13]) "
         "raw(\x81\x85\x01\x02\x03\x04GET / HTTP/1.1\r\n)"},
        {"other upgrades are served as HTTP and the connection goes on",
         "GET /1 HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket, h2c\r\n\r\n"
         "POST /2 HTTP/1.1\r\nHost: a\r\nConnection: upgrade\r\nUpgrade: h2c\r\nContent-Length: 2\r\n\r\nab"
         "GET /3 HTTP/1.1\r\nHost: a\r\n\r\n",
         "head(GET /1 1.1 [Host=a,Connection=Upgrade,Upgrade=websocket, h2c]) end "
         "head(POST /2 1.1 length=2 [Host=a,Connection=upgrade,Upgrade=h2c,Content-Length=2]) body(ab) end "
         "head(GET /3 1.1 [Host=a]) end"},
    };
    for (const auto& c : cases) {
        expectSameAtEverySplit(c.name, c.input, c.expected);
    }
}

TEST(RequestParserTest, AmbiguousOrMalformedRequestsAreRefused) {
    const std::string chunkedHead = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunkedTrace = "head(POST / 1.1 chunked [Host=a,Transfer-Encoding=chunked]) ";
    const std::vector<Case> cases = {
        // Body framing.
        {"Content-Length and Transfer-Encoding",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "error(badRequest)"},
        {"Transfer-Encoding and Content-Length",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", "error(badRequest)"},
        {"chunk size 0x2", chunkedHead + "0x2\r\nab\r\n0\r\n\r\n", chunkedTrace + "error(badRequest)"},
        {"space after chunk size", chunkedHead + "2 \r\nab\r\n0\r\n\r\n", chunkedTrace + "error(badRequest)"},
        {"space before chunk extension", chunkedHead + "2 ;a=b\r\nab\r\n0\r\n\r\n", chunkedTrace + "error(badRequest)"},
        {"bare LF after chunk size", chunkedHead + "2\nab\r\n0\r\n\r\n", chunkedTrace + "error(badRequest)"},
        {"non-hex chunk size", chunkedHead + "zz\r\nab\r\n0\r\n\r\n", chunkedTrace + "error(badRequest)"},
        {"negative chunk size", chunkedHead + "-2\r\nab\r\n0\r\n\r\n", chunkedTrace + "error(badRequest)"},
        {"chunk size overflow", chunkedHead + "1ffffffffffffffff\r\nab\r\n0\r\n\r\n", chunkedTrace + "error(badRequest)"},
        {"chunk data longer than its size", chunkedHead + "2\r\nabc\r\n0\r\n\r\n", chunkedTrace + "body(ab) error(badRequest)"},
        {"bare LF after chunk data", chunkedHead + "2\r\nab\n0\r\n\r\n", chunkedTrace + "body(ab) error(badRequest)"},
        {"last chunk ended by a bare LF", chunkedHead + "2\r\nab\r\n0\r\n\n", chunkedTrace + "body(ab) error(badRequest)"},
        {"trailer line ended by a bare LF", chunkedHead + "0\r\nX: 1\n\r\n", chunkedTrace + "error(badRequest)"},
        {"folded trailer", chunkedHead + "0\r\nX: 1\r\n 2\r\n\r\n", chunkedTrace + "error(badRequest)"},
        {"chunked, chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
         "error(badRequest)"},
        {"two chunked headers",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "error(badRequest)"},
        {"gzip, chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "error(badRequest)"},
        {"chunked, gzip", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", "error(badRequest)"},
        {"gzip only", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nabc", "error(badRequest)"},
        {"identity", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n", "error(badRequest)"},
        {"xchunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", "error(badRequest)"},
        {"Transfer-Encoding on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "error(badRequest)"},
        {"two Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx",
         "error(badRequest)"},
        {"Content-Length list", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1, 1\r\n\r\nx", "error(badRequest)"},
        {"Content-Length with plus", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +1\r\n\r\nx", "error(badRequest)"},
        {"negative Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\nx", "error(badRequest)"},
        {"Content-Length overflow", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999999\r\n\r\nx",
         "error(badRequest)"},
        {"empty Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\nx", "error(badRequest)"},
        {"hex Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0x1\r\n\r\nx", "error(badRequest)"},
        // Line ends and header syntax.
        {"bare LF after the request line", "GET / HTTP/1.1\nHost: a\r\n\r\n", "error(badRequest)"},
        {"bare LF after a header", "GET / HTTP/1.1\r\nHost: a\n\r\n", "error(badRequest)"},
        {"bare LF ending the head", "GET / HTTP/1.1\r\nHost: a\r\n\n", "error(badRequest)"},
        {"bare LF before the request", "\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", "error(badRequest)"},
        {"bare CR in a header", "GET / HTTP/1.1\r\nHost: a\rX: b\r\n\r\n", "error(badRequest)"},
        {"folded header line", "GET / HTTP/1.1\r\nHost: a\r\nX: b\r\n c\r\n\r\n", "error(badRequest)"},
        {"folded header line with tab", "GET / HTTP/1.1\r\nHost: a\r\nX: b\r\n\tc\r\n\r\n", "error(badRequest)"},
        {"space before the first header", "GET / HTTP/1.1\r\n X: b\r\nHost: a\r\n\r\n", "error(badRequest)"},
        {"empty header name", "GET / HTTP/1.1\r\nHost: a\r\n: b\r\n\r\n", "error(badRequest)"},
        {"space before the colon", "GET / HTTP/1.1\r\nHost: a\r\nX : b\r\n\r\n", "error(badRequest)"},
        {"non-token header name", "GET / HTTP/1.1\r\nHost: a\r\nX(y): b\r\n\r\n", "error(badRequest)"},
        {"NUL in a header name", std::string("GET / HTTP/1.1\r\nHost: a\r\nX\0Y: b\r\n\r\n", 35), "error(badRequest)"},
        {"NUL in a header value", std::string("GET / HTTP/1.1\r\nHost: a\r\nX: b\0c\r\n\r\n", 35), "error(badRequest)"},
        {"CR in a header value", "GET / HTTP/1.1\r\nHost: a\r\nX: b\rc\r\n\r\n", "error(badRequest)"},
        {"LF in a header value", "GET / HTTP/1.1\r\nHost: a\r\nX: b\nc\r\n\r\n", "error(badRequest)"},
        {"control character in a header value", "GET / HTTP/1.1\r\nHost: a\r\nX: b\x01" "c\r\n\r\n", "error(badRequest)"},
        // Request line.
        {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", "error(badRequest)"},
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", "error(badRequest)"},
        {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: a\r\n\r\n", "error(badRequest)"},
        {"HTTP/1.10", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", "error(badRequest)"},
        {"no version", "GET /\r\nHost: a\r\n\r\n", "error(badRequest)"},
        {"lower-case version", "GET / http/1.1\r\nHost: a\r\n\r\n", "error(badRequest)"},
        {"space after the version", "GET / HTTP/1.1 \r\nHost: a\r\n\r\n", "error(badRequest)"},
        {"lower-case method", "get / HTTP/1.1\r\nHost: a\r\n\r\n", "error(badRequest)"},
        {"unknown method", "FROB / HTTP/1.1\r\nHost: a\r\n\r\n", "error(badRequest)"},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "error(badRequest)"},
        {"CONNECT authority", "CONNECT a:443 HTTP/1.1\r\nHost: a\r\n\r\n", "error(badRequest)"},
        {"CONNECT path", "CONNECT /x HTTP/1.1\r\nHost: a\r\n\r\n", "error(badRequest)"},
        // Targets: the upstream URL is "https://" + host + target.
        {"userinfo target", "GET @evil.example/x HTTP/1.1\r\nHost: a\r\n\r\n", "error(badRequest)"},
        {"host suffix target", "GET .evil.example/x HTTP/1.1\r\nHost: a\r\n\r\n", "error(badRequest)"},
        {"port target", "GET :8080/x HTTP/1.1\r\nHost: a\r\n\r\n", "error(badRequest)"},
        {"absolute-form target", "GET http://evil.example/x HTTP/1.1\r\nHost: a\r\n\r\n", "error(badRequest)"},
        {"asterisk outside OPTIONS", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", "error(badRequest)"},
        {"tab in the target", "GET /a\tb HTTP/1.1\r\nHost: a\r\n\r\n", "error(badRequest)"},
        {"non-ASCII target", "GET /caf\xC3\xA9 HTTP/1.1\r\nHost: a\r\n\r\n", "error(badRequest)"},
        // Host.
        {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", "error(badRequest)"},
        {"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "error(badRequest)"},
        {"two Host headers on HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n", "error(badRequest)"},
        // A good request first: refusals come after its events, never instead of them.
        {"refused request behind a good one", "GET /1 HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\nHost: a\r\n\r\n",
         "head(GET /1 1.1 [Host=a]) end error(badRequest)"},
    };
    for (const auto& c : cases) {
        expectSameAtEverySplit(c.name, c.input, c.expected);
    }
}

TEST(RequestParserTest, DotSegmentsInThePathAreRefused) {
    const char* refused[] = {
        "/.", "/..", "/./v1", "/../v1", "/v1/.", "/v1/..", "/v1/./messages", "/v1/../v1/messages", "/v1/x/../../etc",
        "/v1//../x", "/%2e", "/%2E", "/%2e%2e", "/%2E%2E", "/%2e.", "/.%2e", "/%2E./x", "/v1/.%2E/x", "/v1/%2e/x",
        "/v1/..?a=1", "/v1/%2e%2e?x",
    };
    const char* allowed[] = {
        "/", "/...", "/.../x", "/.well-known/x", "/a.b", "/a..b", "/..a", "/a..", "/.a.", "/%2e%2e%2e", "/%2ex",
        "/%2f..%2f", "/%2e%2f", "/%252e%252e/x", "/v1?a=/../", "/v1?x=.&y=..", "/v1?/./..", "/x/%2e%2e%3f",
    };
    for (const char* target : refused) {
        expectSameAtEverySplit(target, std::string("GET ") + target + " HTTP/1.1\r\nHost: a\r\n\r\n", "error(badRequest)");
    }
    for (const char* target : allowed) {
        expectSameAtEverySplit(target, std::string("GET ") + target + " HTTP/1.1\r\nHost: a\r\n\r\n",
                               std::string("head(GET ") + target + " 1.1 [Host=a]) end");
    }
}

// Header lines "Name: value\r\n..." as the trace lists them ("Name=value,...").
std::string traced(const std::string& lines) {
    std::string out;
    std::size_t pos = 0;
    while (pos < lines.size()) {
        const std::size_t end = lines.find("\r\n", pos);
        const std::string line = lines.substr(pos, end - pos);
        const std::size_t colon = line.find(": ");
        out += (out.empty() ? "" : ",") + line.substr(0, colon) + "=" + line.substr(colon + 2);
        pos = end + 2;
    }
    return out;
}

TEST(RequestParserTest, OnlyAValidWebSocketHandshakeSwitchesProtocols) {
    const std::string host = "Host: a\r\n";
    const std::string connection = "Connection: Upgrade\r\n";
    const std::string upgrade = "Upgrade: websocket\r\n";
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string version = "Sec-WebSocket-Version: 13\r\n";
    const std::string handshake = host + connection + upgrade + key + version;
    const std::string frame = "\x81\x85\x01\x02\x03\x04GET /x HTTP/1.1\r\n";
    const std::string next = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";

    // Valid handshakes: the parser stops, the rest is the client's first WebSocket bytes.
    const std::string valid[] = {
        handshake,
        host + "connection: keep-alive, UPGRADE\r\nupgrade: WebSocket\r\n" + key + version,
        host + "Connection: keep-alive\r\nConnection: upgrade\r\n" + upgrade + key + version,
        host + connection + upgrade + "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA+/==\r\n" + version,
    };
    for (const auto& lines : valid) {
        expectSameAtEverySplit(lines, "GET /ws HTTP/1.1\r\n" + lines + "\r\n" + frame,
                               "head(GET /ws 1.1 websocket [" + traced(lines) + "]) raw(" + frame + ")");
    }

    // Asking for an upgrade any other way makes an ordinary request; the connection goes on in
    // HTTP/1.1 (llhttp itself takes "Connection: upgrade" as a protocol switch).
    struct Ordinary {
        const char* name;
        std::string requestLine;
        std::string lines;
        std::string body;
        std::string trace; // what the head's trace shows between "1.1" and the headers
    };
    const Ordinary ordinary[] = {
        {"POST with only an Upgrade header", "POST /ws HTTP/1.1", host + upgrade + "Content-Length: 2\r\n", "ab",
         " length=2"},
        {"POST with every handshake header", "POST /ws HTTP/1.1", handshake, "", ""},
        {"PUT with every handshake header", "PUT /ws HTTP/1.1", handshake, "", ""},
        {"only an Upgrade header", "GET /ws HTTP/1.1", host + upgrade, "", ""},
        {"no Connection header", "GET /ws HTTP/1.1", host + upgrade + key + version, "", ""},
        {"no upgrade token in Connection", "GET /ws HTTP/1.1", host + "Connection: keep-alive\r\n" + upgrade + key + version,
         "", ""},
        {"upgrade token in another header", "GET /ws HTTP/1.1", host + "X-Connection: upgrade\r\n" + upgrade + key + version,
         "", ""},
        {"no key", "GET /ws HTTP/1.1", host + connection + upgrade + version, "", ""},
        {"two keys", "GET /ws HTTP/1.1", handshake + key, "", ""},
        {"key of 8 bytes", "GET /ws HTTP/1.1",
         host + connection + upgrade + "Sec-WebSocket-Key: dGhlIHNhbXA=\r\n" + version, "", ""},
        {"key without padding", "GET /ws HTTP/1.1",
         host + connection + upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQAA\r\n" + version, "", ""},
        {"key with a character outside base64", "GET /ws HTTP/1.1",
         host + connection + upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZ-==\r\n" + version, "", ""},
        {"no version", "GET /ws HTTP/1.1", host + connection + upgrade + key, "", ""},
        {"version 8", "GET /ws HTTP/1.1", host + connection + upgrade + key + "Sec-WebSocket-Version: 8\r\n", "", ""},
        {"two versions", "GET /ws HTTP/1.1", handshake + version, "", ""},
        {"Upgrade: websocket, h2c", "GET /ws HTTP/1.1", host + connection + "Upgrade: websocket, h2c\r\n" + key + version,
         "", ""},
        {"Content-Length 0", "GET /ws HTTP/1.1", handshake + "Content-Length: 0\r\n", "", " length=0"},
        {"a body", "GET /ws HTTP/1.1", handshake + "Content-Length: 2\r\n", "ab", " length=2"},
        {"a chunked body", "GET /ws HTTP/1.1", handshake + "Transfer-Encoding: chunked\r\n", "2\r\nab\r\n0\r\n\r\n",
         " chunked"},
    };
    for (const auto& c : ordinary) {
        const std::string method = c.requestLine.substr(0, c.requestLine.find(' '));
        expectSameAtEverySplit(c.name, c.requestLine + "\r\n" + c.lines + "\r\n" + c.body + next,
                               "head(" + method + " /ws 1.1" + c.trace + " [" + traced(c.lines) + "]) " +
                                   (c.body.empty() ? "" : "body(ab) ") + "end head(GET /next 1.1 [Host=a]) end");
    }
    // HTTP/1.0 has no protocol switch; without keep-alive its connection ends after the request.
    expectSameAtEverySplit("HTTP/1.0", "GET /ws HTTP/1.0\r\n" + handshake + "\r\n",
                           "head(GET /ws 1.0 close [" + traced(handshake) + "]) end");

    // Nothing about an upgrade lets a head past the checks every request gets.
    const Case refused[] = {
        {"Content-Length and Transfer-Encoding",
         "GET /ws HTTP/1.1\r\n" + handshake + "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n" + frame,
         "error(badRequest)"},
        {"Transfer-Encoding and Content-Length",
         "GET /ws HTTP/1.1\r\n" + handshake + "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n" + frame,
         "error(badRequest)"},
        {"folded header line", "GET /ws HTTP/1.1\r\n" + handshake + "X: a\r\n b\r\n\r\n" + frame, "error(badRequest)"},
        {"folded handshake header",
         "GET /ws HTTP/1.1\r\n" + host + connection + "Upgrade:\r\n websocket\r\n" + key + version + "\r\n" + frame,
         "error(badRequest)"},
        {"bare LF ending the head", "GET /ws HTTP/1.1\r\n" + handshake + "\n" + frame, "error(badRequest)"},
        {"bare LF after a header", "GET /ws HTTP/1.1\r\n" + host + connection + "Upgrade: websocket\n" + key + version +
                                       "\r\n" + frame,
         "error(badRequest)"},
        {"bare LF after the request line", "GET /ws HTTP/1.1\n" + handshake + "\r\n" + frame, "error(badRequest)"},
        {"two Host headers", "GET /ws HTTP/1.1\r\n" + handshake + host + "\r\n" + frame, "error(badRequest)"},
        {"no Host header", "GET /ws HTTP/1.1\r\n" + connection + upgrade + key + version + "\r\n" + frame,
         "error(badRequest)"},
        {"dot segment", "GET /ws/../admin HTTP/1.1\r\n" + handshake + "\r\n" + frame, "error(badRequest)"},
        {"target not in origin form", "GET @evil.example/ws HTTP/1.1\r\n" + handshake + "\r\n" + frame,
         "error(badRequest)"},
        {"NUL in a header value", "GET /ws HTTP/1.1\r\n" + handshake + std::string("X: a\0b\r\n\r\n", 9) + frame,
         "error(badRequest)"},
    };
    for (const auto& c : refused) {
        expectSameAtEverySplit(c.name, c.input, c.expected);
    }
}

TEST(RequestParserTest, HeadLimits) {
    const RequestParser::Limits small{.maxHeadBytes = 64, .maxHeaderCount = 3};
    const std::string line = "GET / HTTP/1.1\r\nHost: a\r\nX: ";
    const std::string exactly = line + std::string(small.maxHeadBytes - line.size() - 4, 'v') + "\r\n\r\n";
    ASSERT_EQ(exactly.size(), small.maxHeadBytes);
    const std::string value(exactly.size() - line.size() - 4, 'v');
    const std::vector<Case> cases = {
        {"head of exactly the limit", exactly, "head(GET / 1.1 [Host=a,X=" + value + "]) end"},
        {"one byte over", line + value + "v\r\n\r\n", "error(headTooLarge)"},
        {"endless head", line + std::string(200, 'v'), "error(headTooLarge)"},
        {"endless empty lines", [] {
             std::string lines;
             for (int i = 0; i < 40; ++i) {
                 lines += "\r\n";
             }
             return lines;
         }(),
         "error(headTooLarge)"},
        {"headers up to the count", "GET / HTTP/1.1\r\nHost: a\r\nB: 1\r\nC: 2\r\n\r\n", "head(GET / 1.1 [Host=a,B=1,C=2]) end"},
        {"one header too many", "GET / HTTP/1.1\r\nHost: a\r\nB: 1\r\nC: 2\r\nD: 3\r\n\r\n", "error(headTooLarge)"},
        {"too many trailers",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n",
         "head(POST / 1.1 chunked [Host=a,Transfer-Encoding=chunked]) error(headTooLarge)"},
        {"trailer section too large",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nA: " + std::string(80, 't') + "\r\n\r\n",
         "head(POST / 1.1 chunked [Host=a,Transfer-Encoding=chunked]) error(headTooLarge)"},
        {"endless chunk extension",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(80, 'e'),
         "head(POST / 1.1 chunked [Host=a,Transfer-Encoding=chunked]) error(badRequest)"},
    };
    for (const auto& c : cases) {
        expectSameAtEverySplit(c.name, c.input, c.expected, small);
    }
}

TEST(RequestParserTest, DefaultHeadLimitIs64KiB) {
    const std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX: ";
    const std::string fits = start + std::string(64 * 1024 - start.size() - 4, 'v') + "\r\n\r\n";
    EXPECT_EQ(runWhole(fits).substr(0, 8), "head(GET");
    EXPECT_EQ(runWhole(start + std::string(64 * 1024, 'v') + "\r\n\r\n"), "error(headTooLarge)");
    std::string many = "GET / HTTP/1.1\r\nHost: a\r\n";
    for (int i = 0; i < 100; ++i) {
        many += "X: 1\r\n";
    }
    EXPECT_EQ(runWhole(many + "\r\n"), "error(headTooLarge)");
}

TEST(RequestParserTest, PipelinedRequestsWaitUnparsedInTheCallersBuffer) {
    const std::string first = "POST /1 HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\n";
    const std::string rest = "GET /2 HTTP/1.1\r\nHost: a\r\n\r\nGET /3 HTTP/1.1\r\nHost: a\r\n\r\n";
    std::string buffer = first + "abc" + rest;
    RequestParser parser;

    auto result = parser.feed(buffer);
    ASSERT_EQ(result.event, Event::head);
    EXPECT_EQ(result.consumed, first.size());
    buffer.erase(0, result.consumed);

    result = parser.feed(buffer);
    ASSERT_EQ(result.event, Event::body);
    EXPECT_EQ(result.body, "abc");
    buffer.erase(0, result.consumed);

    result = parser.feed(buffer);
    ASSERT_EQ(result.event, Event::messageComplete);
    buffer.erase(0, result.consumed);
    // The next two requests are untouched: nothing of them was parsed or queued.
    EXPECT_EQ(buffer, rest);
    EXPECT_EQ(parser.head().target, "/1");

    for (const char* target : {"/2", "/3"}) {
        result = parser.feed(buffer);
        ASSERT_EQ(result.event, Event::head);
        EXPECT_EQ(parser.head().target, target);
        buffer.erase(0, result.consumed);
        result = parser.feed(buffer);
        ASSERT_EQ(result.event, Event::messageComplete);
        EXPECT_EQ(result.consumed, 0u);
    }
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(parser.feed(buffer).event, Event::needMore);
}

TEST(RequestParserTest, KeepAliveVerdict) {
    struct Verdict {
        const char* version;
        std::vector<const char*> lines;
        bool keepAlive;
    } cases[] = {
        {"1.1", {}, true},
        {"1.0", {}, false},
        {"1.1", {"Connection: close"}, false},
        {"1.1", {"Connection: Close"}, false},
        {"1.0", {"Connection: keep-alive"}, true},
        {"1.0", {"Connection: Keep-Alive"}, true},
        {"1.1", {"Connection: keep-alive"}, true},
        {"1.1", {"Connection: Keep-Alive, Upgrade"}, true},
        {"1.0", {"Connection: Keep-Alive, Upgrade"}, true},
        {"1.0", {"Connection: Upgrade,  keep-alive "}, true},
        {"1.1", {"Connection: Upgrade"}, true},
        {"1.1", {"Connection: foo, close"}, false},
        {"1.1", {"Connection: keep-alive, close"}, false},
        {"1.0", {"Connection: close, keep-alive"}, false},
        {"1.1", {"Connection: keep-alive", "Connection: close"}, false},
        {"1.0", {"Connection: TE", "Connection: keep-alive"}, true},
        {"1.1", {"Connection: closed"}, true},
        {"1.0", {"Connection: keep-alive-ish"}, false},
        // llhttp reads Proxy-Connection like Connection and would refuse a request after it.
        {"1.1", {"Proxy-Connection: close"}, false},
        {"1.1", {"Proxy-Connection: keep-alive"}, true},
    };
    const std::string next = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";
    for (const auto& c : cases) {
        std::string request = std::string("GET / HTTP/") + c.version + "\r\nHost: a\r\n";
        std::string label = c.version;
        for (const char* line : c.lines) {
            request += std::string(line) + "\r\n";
            label += std::string(" [") + line + "]";
        }
        request += "\r\n";
        RequestParser parser;
        std::string buffer = request + next;
        auto result = parser.feed(buffer);
        ASSERT_EQ(result.event, Event::head) << label;
        EXPECT_EQ(parser.head().keepAlive, c.keepAlive) << label;
        buffer.erase(0, result.consumed);
        ASSERT_EQ(parser.feed(buffer).event, Event::messageComplete) << label;
        if (c.keepAlive) {
            // A connection kept open must be able to read its next request.
            EXPECT_EQ(parser.feed(buffer).event, Event::head) << label;
            EXPECT_EQ(parser.head().target, "/next") << label;
        }
    }
}

TEST(RequestParserTest, DeclaredBodyLengthIsKnownBeforeTheBody) {
    RequestParser parser;
    const auto result = parser.feed("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 268435457\r\n\r\n");
    ASSERT_EQ(result.event, Event::head);
    EXPECT_EQ(parser.head().contentLength, 268435457u);
}

TEST(RequestParserTest, ErrorsAreFinalAndUpgradeEndsParsing) {
    RequestParser refused;
    EXPECT_EQ(refused.feed("GET @x HTTP/1.1\r\n").event, Event::error);
    EXPECT_EQ(refused.feed("GET / HTTP/1.1\r\nHost: a\r\n\r\n").event, Event::error);
    EXPECT_EQ(refused.error(), Error::badRequest);

    RequestParser upgraded;
    EXPECT_EQ(upgraded.feed("GET / HTTP/1.1\r\nHost: a\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
                  .event,
              Event::head);
    ASSERT_TRUE(upgraded.head().webSocketUpgrade);
    EXPECT_EQ(upgraded.feed("GET / HTTP/1.1\r\nHost: a\r\n\r\n").event, Event::error);
}

TEST(ParsedRequestTest, HeadBecomesARequestWithoutHopByHopHeaders) {
    RequestParser parser;
    const auto result = parser.feed(
        "POST /v1?q=1 HTTP/1.1\r\nHost: api.example.com\r\nKeep-Alive: timeout=5\r\nTE: trailers\r\n"
        "Proxy-Authorization: Basic x\r\nX-A: 1\r\nCONNECTION: keep-alive\r\nProxy-Connection: keep-alive\r\n"
        "Trailer: X\r\nTrailers: y\r\nUpgrade: h2c\r\nExpect: 100-continue\r\nProxy-Authenticate: z\r\n"
        "X-A: 2\r\nContent-Length: 2\r\n\r\n");
    ASSERT_EQ(result.event, Event::head);
    const ParsedRequest request = parser.head().parsedRequest(RequestBody::fromBytes("{}"));
    const HTTPHeaders expected = {{"Host", "api.example.com"}, {"X-A", "1"}, {"X-A", "2"}, {"Content-Length", "2"}};
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.uri, "/v1?q=1");
    EXPECT_EQ(request.headers, expected);
    EXPECT_EQ(request.body->toString(), "{}");
    EXPECT_TRUE(request.keepAlive);

    RequestParser chunked;
    ASSERT_EQ(chunked.feed("POST / HTTP/1.1\r\nHost: a\r\ntransfer-encoding: chunked\r\n\r\n").event, Event::head);
    EXPECT_EQ(chunked.head().parsedRequest(nullptr).headers, (HTTPHeaders{{"Host", "a"}}));
}

TEST(ParsedRequestTest, TakingTheRequestGivesWhatTheHeadDescribes) {
    // The front hands each request on by moving it out of the reader; the next request on the
    // connection must start clean.
    RequestParser parser;
    const std::string first = "POST /a?x HTTP/1.1\r\nHost: api.example.com\r\nConnection: X-Hop\r\n"
                              "X-Hop: 1\r\nX-Kept: 2\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(parser.feed(first).event, Event::head);
    const ParsedRequest described = parser.head().parsedRequest(nullptr);
    const ParsedRequest taken = parser.takeRequest(nullptr);
    EXPECT_EQ(taken.method, described.method);
    EXPECT_EQ(taken.uri, described.uri);
    EXPECT_EQ(taken.headers, described.headers);
    EXPECT_EQ(taken.headers, (HTTPHeaders{{"Host", "api.example.com"}, {"X-Kept", "2"}, {"Content-Length", "0"}}));
    EXPECT_EQ(parser.feed("").event, Event::messageComplete);
    ASSERT_EQ(parser.feed("GET /b HTTP/1.1\r\nHost: api.example.com\r\n\r\n").event, Event::head);
    const ParsedRequest second = parser.takeRequest(nullptr);
    EXPECT_EQ(second.method, "GET");
    EXPECT_EQ(second.uri, "/b");
    EXPECT_EQ(second.headers, (HTTPHeaders{{"Host", "api.example.com"}}));
}

TEST(HopByHopHeadersTest, FixedNamesAndNamesAConnectionHeaderListsAreDropped) {
    struct Case {
        const char* label;
        HTTPHeaders in;
        HTTPHeaders out;
    } cases[] = {
        {"nothing to drop", {{"Host", "a"}, {"X-A", "1"}}, {{"Host", "a"}, {"X-A", "1"}}},
        {"fixed names in any case", {{"KEEP-ALIVE", "5"}, {"Host", "a"}, {"te", "trailers"}, {"Upgrade", "h2c"}},
         {{"Host", "a"}}},
        {"a listed name goes, with every line of it",
         {{"Connection", "close, X-Hop"}, {"x-hop", "1"}, {"X-Kept", "2"}, {"X-HOP", "3"}}, {{"X-Kept", "2"}}},
        {"lists of several Connection headers all count",
         {{"Connection", "X-One"}, {"X-One", "1"}, {"connection", " x-two ,"}, {"X-Two", "2"}, {"X-Three", "3"}},
         {{"X-Three", "3"}}},
        {"a name only containing a listed one stays", {{"Connection", "X-Hop"}, {"X-Hop-Not", "1"}},
         {{"X-Hop-Not", "1"}}},
        {"order kept", {{"B", "1"}, {"Proxy-Connection", "x"}, {"A", "2"}, {"B", "3"}},
         {{"B", "1"}, {"A", "2"}, {"B", "3"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(removingHopByHopHeaders(c.in), c.out) << c.label;
        HTTPHeaders moved = c.in;
        EXPECT_EQ(removingHopByHopHeaders(std::move(moved)), c.out) << c.label << " (in place)";
    }
}

TEST(ParsedRequestTest, WebSocketUpgradeTest) {
    struct Case {
        HTTPHeaders headers;
        bool upgrade;
    } cases[] = {
        {{{"Upgrade", "websocket"}}, true},
        {{{"upgrade", "WebSocket"}}, true},
        {{{"Upgrade", "h2c"}, {"UPGRADE", "WEBSOCKET"}}, true},
        {{{"Upgrade", "websocket, h2c"}}, false},
        {{{"Upgrade", "websockets"}}, false},
        {{{"Connection", "websocket"}}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isWebSocketUpgrade(c.headers), c.upgrade) << (c.headers.empty() ? "" : c.headers.back().second);
    }
}

} // namespace
