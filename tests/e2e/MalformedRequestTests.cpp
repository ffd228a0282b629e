// Requests the proxy refuses: ambiguous or malformed HTTP inside an intercepted connection (400 or
// 431, a close, and nothing reaches the origin), and bad first lines at the front door.

#include <gtest/gtest.h>

#include "tests/e2e/ProxyFixture.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

constexpr const char* kHost = "api.anthropic.com";

std::string plainAnswer(int status, const std::string& reason, const std::string& text) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
           "Content-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

} // namespace

class MalformedRequestTest : public ProxyFixture {
protected:
    TestHTTPServer origin{originCA.serverContext({kHost}),
                          [](const RecordedRequest&) { return Response::text(200, "origin answer"); }};
};

TEST_F(MalformedRequestTest, AmbiguousOrMalformedRequestsGetAnErrorAndACloseAndNeverReachTheOrigin) {
    const std::string host = "Host: "s + kHost + "\r\n";
    const std::string postChunked = "POST /x HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string handshake = "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    const std::string bigValue(70 * 1024, 'a');
    std::string manyHeaders;
    for (int i = 0; i < 150; ++i) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";

    struct Case {
        const char* name;
        std::string bytes;
        int status;
    };
    const Case cases[] = {
        {"Content-Length and Transfer-Encoding",
         "POST /x HTTP/1.1\r\n" + host + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"Transfer-Encoding and Content-Length",
         "POST /x HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
        {"chunk size not hexadecimal", postChunked + "zz\r\nabc\r\n0\r\n\r\n", 400},
        {"chunk size with 0x prefix", postChunked + "0x2\r\nab\r\n0\r\n\r\n", 400},
        {"chunk size with a trailing space", postChunked + "2 \r\nab\r\n0\r\n\r\n", 400},
        {"chunk size with a leading space", postChunked + " 2\r\nab\r\n0\r\n\r\n", 400},
        {"chunk size overflowing 64 bits", postChunked + "10000000000000000\r\nab\r\n0\r\n\r\n", 400},
        {"chunk size line ended by a bare LF", postChunked + "2\nab\r\n0\r\n\r\n", 400},
        {"chunk data longer than its size", postChunked + "2\r\nabc\r\n0\r\n\r\n", 400},
        {"request line ended by a bare LF", "GET /x HTTP/1.1\n" + host + "\r\n", 400},
        {"header line ended by a bare LF", "GET /x HTTP/1.1\r\nHost: "s + kHost + "\nX-A: b\r\n\r\n", 400},
        {"head ended by a bare LF", "GET /x HTTP/1.1\r\n" + host + "\n", 400},
        {"bare CR in the request line", "GET /x HTTP/1.1\r" + host + "\r\n", 400},
        {"Transfer-Encoding: chunked, chunked",
         "POST /x HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
        {"Transfer-Encoding twice",
         "POST /x HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"Transfer-Encoding other than chunked",
         "POST /x HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
        {"Transfer-Encoding identity", "POST /x HTTP/1.1\r\n" + host + "Transfer-Encoding: identity\r\n\r\n", 400},
        {"Transfer-Encoding on HTTP/1.0",
         "POST /x HTTP/1.0\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"obs-fold", "GET /x HTTP/1.1\r\n" + host + "X-A: one\r\n two\r\n\r\n", 400},
        {"obs-fold with a tab", "GET /x HTTP/1.1\r\n" + host + "X-A: one\r\n\ttwo\r\n\r\n", 400},
        {"empty header name", "GET /x HTTP/1.1\r\n" + host + ": value\r\n\r\n", 400},
        {"space before the colon", "GET /x HTTP/1.1\r\nHost : "s + kHost + "\r\n\r\n", 400},
        {"CR inside a header value", "GET /x HTTP/1.1\r\n" + host + "X-A: a\rb\r\n\r\n", 400},
        {"NUL inside a header value", "GET /x HTTP/1.1\r\n" + host + "X-A: a\0b\r\n\r\n"s, 400},
        {"NUL inside a header name", "GET /x HTTP/1.1\r\n" + host + "X-\0A: b\r\n\r\n"s, 400},
        {"CR inside a header name", "GET /x HTTP/1.1\r\n" + host + "X-\rA: b\r\n\r\n", 400},
        {"duplicate Content-Length, same value",
         "POST /x HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 400},
        {"duplicate Content-Length, different values",
         "POST /x HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        {"Content-Length list", "POST /x HTTP/1.1\r\n" + host + "Content-Length: 3, 3\r\n\r\nabc", 400},
        {"Content-Length with a sign", "POST /x HTTP/1.1\r\n" + host + "Content-Length: +3\r\n\r\nabc", 400},
        {"Content-Length not a number", "POST /x HTTP/1.1\r\n" + host + "Content-Length: 3a\r\n\r\nabc", 400},
        {"missing Host on HTTP/1.1", "GET /x HTTP/1.1\r\nAccept: */*\r\n\r\n", 400},
        {"repeated Host", "GET /x HTTP/1.1\r\n" + host + host + "\r\n", 400},
        {"target beginning with @", "GET @evil.example/x HTTP/1.1\r\n" + host + "\r\n", 400},
        {"target beginning with a dot", "GET .evil.example/x HTTP/1.1\r\n" + host + "\r\n", 400},
        {"absolute-form target", "GET https://evil.example/x HTTP/1.1\r\n" + host + "\r\n", 400},
        {"authority-form target", "GET evil.example:443 HTTP/1.1\r\n" + host + "\r\n", 400},
        {"asterisk target outside OPTIONS", "GET * HTTP/1.1\r\n" + host + "\r\n", 400},
        {"CONNECT inside the tunnel", "CONNECT evil.example:443 HTTP/1.1\r\nHost: evil.example:443\r\n\r\n", 400},
        {"unknown HTTP version", "GET /x HTTP/1.2\r\n" + host + "\r\n", 400},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400},
        {"space inside the target", "GET /a b HTTP/1.1\r\n" + host + "\r\n", 400},
        // An upgrade switches no check off.
        {"WebSocket handshake with Content-Length and Transfer-Encoding",
         "GET /ws HTTP/1.1\r\n" + host + handshake + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc", 400},
        {"WebSocket handshake with an obs-fold", "GET /ws HTTP/1.1\r\n" + host + handshake + "X-A: one\r\n two\r\n\r\n",
         400},
        {"WebSocket handshake ended by a bare LF", "GET /ws HTTP/1.1\r\n" + host + handshake + "\n", 400},
        {"oversized head", "GET /x HTTP/1.1\r\n" + host + "X-Big: " + bigValue + "\r\n\r\n", 431},
        {"too many header lines", "GET /x HTTP/1.1\r\n" + host + manyHeaders + "\r\n", 431},
    };
    startProxy({origin.connectTo(kHost)});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = openTunnel(kHost);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send(c.bytes));
        std::string answer;
        EXPECT_TRUE(client->waitForClose(5s, &answer)) << "the connection stayed open";
        if (c.status == 400)
            EXPECT_EQ(answer, plainAnswer(400, "Bad Request", "Bad Request\n"));
        else
            EXPECT_EQ(answer, plainAnswer(431, "Request Header Fields Too Large", "Request Header Fields Too Large\n"));
        EXPECT_EQ(origin.requestCount(), 0u);
    }
    // The refusals came from the proxy itself: it never even connected to the origin.
    EXPECT_EQ(origin.connectionCount(), 0u);

    // The same connection set-up with a well-formed request does reach the origin.
    auto client = openTunnel(kHost);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send("GET /x HTTP/1.1\r\n" + host + "\r\n"));
    auto response = client->readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "origin answer");
}

TEST_F(MalformedRequestTest, ConnectToAPortOutsideTheTCPRangeClosesWithoutContactingAnyOrigin) {
    // Were a port taken modulo 2^16, these would be the ports reached: route them to the origin.
    startProxy({origin.connectTo(kHost, 4464), origin.connectTo(kHost, 65535), origin.connectTo("www.example.org", 4464),
                origin.connectTo("www.example.org", 65535)});
    // Spliced hosts whose truncated port would not be routed are loopback names, so that even a
    // faulty proxy could not reach beyond this machine.
    for (const char* target : {"api.anthropic.com:70000", "api.anthropic.com:-1", "api.anthropic.com:0",
                               "api.anthropic.com:65536", "www.example.org:70000", "www.example.org:-1",
                               "localhost:0", "localhost:65536", "[::1]:70000"}) {
        SCOPED_TRACE(target);
        ProxyClient client(static_cast<std::uint16_t>(proxyPort));
        client.connect(target);
        // Whether the CONNECT is answered before the close is the proxy's choice; what matters is
        // the close, and that no origin hears of it.
        EXPECT_TRUE(client.waitForClose()) << "the connection stayed open";
    }
    EXPECT_EQ(origin.connectionCount(), 0u);

    // The routes above do lead to the origin when the port is in range.
    ProxyClient spliced(static_cast<std::uint16_t>(proxyPort));
    ASSERT_EQ(spliced.connect("www.example.org:4464"), 200);
    EXPECT_TRUE(spliced.startTLS(kHost, originCAFile)) << "the splice did not reach the origin";
}

TEST_F(MalformedRequestTest, FrontDoorRefusesAnythingButCONNECT) {
    startProxy({origin.connectTo(kHost)});

    // A real client using the proxy for plain HTTP.
    auto r = runCommand({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--proxy", proxyURL(),
                         "http://api.anthropic.com/v1/models"});
    EXPECT_EQ(r.output, "405") << r.errors;

    // The answer comes as soon as the first line is complete, without waiting for the head's end.
    {
        ProxyClient client(static_cast<std::uint16_t>(proxyPort));
        ASSERT_TRUE(client.send("GET http://api.anthropic.com/ HTTP/1.1\r\n"));
        std::string answer;
        EXPECT_TRUE(client.waitForClose(5s, &answer));
        EXPECT_EQ(answer, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    // A head that never ends is cut off after 16 KiB, without an answer.
    {
        ProxyClient client(static_cast<std::uint16_t>(proxyPort));
        ASSERT_TRUE(client.send("CONNECT api.anthropic.com:443 HTTP/1.1\r\nX-Pad: " + std::string(16384, 'p')));
        std::string answer;
        EXPECT_TRUE(client.waitForClose(5s, &answer));
        EXPECT_EQ(answer, "");
    }
    // A lower-case method is still a CONNECT.
    {
        ProxyClient client(static_cast<std::uint16_t>(proxyPort));
        ASSERT_TRUE(client.send("connect api.anthropic.com:443 HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(client.readUntil("\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");
    }
    EXPECT_EQ(origin.connectionCount(), 0u);
}
