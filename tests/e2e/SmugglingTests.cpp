// Request smuggling and ambiguity through the built proxy, against an origin that records the
// exact bytes it receives. Every input is either refused (400 and a close, and the origin hears
// nothing) or forwarded as exactly the one request a strict reader takes it to be, re-framed by
// the proxy (Content-Length, the CONNECT host as Host). The table says which for each input.
//
// Host disagreeing with the CONNECT host: the upstream URL is built from the CONNECT host, and
// the client's Host header is never copied, so the origin receives the CONNECT host only.

#include <gtest/gtest.h>

#include <sstream>

#include "tests/e2e/ProxyFixture.hpp"
#include "tests/support/RawTLSOrigin.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

constexpr const char* kHost = "api.anthropic.com";
const std::string kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                "Content-Length: 12\r\nConnection: close\r\n\r\nBad Request\n";

enum class Verdict { refused, forwarded };

struct Case {
    const char* name;
    std::string bytes;
    Verdict verdict;
    /// For forwarded cases: exactly what the origin must receive.
    std::string atOrigin;
};

// What the origin receives for a request the proxy forwards: request line, the CONNECT host,
// the proxy's own Accept-Encoding (bodies are relayed undecoded), and a Content-Length for any
// body.
std::string upstream(const std::string& requestLine, const std::string& body = {}) {
    std::string text = requestLine + "\r\nHost: " + kHost + "\r\nAccept-Encoding: identity\r\n";
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

} // namespace

class SmugglingTest : public ProxyFixture {
protected:
    RawTLSOrigin origin{originCA.serverContext({kHost})};
};

TEST_F(SmugglingTest, AmbiguousRequestsAreRefusedOrReachTheOriginAsTheOneRequestAStrictReaderSees) {
    const std::string host = "Host: "s + kHost + "\r\n";
    const std::string post = "POST /x HTTP/1.1\r\n" + host;
    const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string hidden = "GET /admin HTTP/1.1\r\nHost: "s + kHost + "\r\n\r\n";
    using enum Verdict;
    const Case cases[] = {
        // Content-Length together with Transfer-Encoding, in every spelling.
        {"CL then TE", post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", refused},
        {"TE then CL", post + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n", refused},
        {"CL and TE in other letter cases", post + "content-length: 4\r\nTRANSFER-ENCODING: Chunked\r\n\r\n0\r\n\r\n",
         refused},
        {"CL and TE with a space before the colon", post + "Content-Length: 4\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n",
         refused},
        {"CL and an obs-folded TE", post + "Content-Length: 4\r\nX-A: b\r\n Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         refused},
        // Transfer-Encoding obfuscations.
        {"TE xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", refused},
        {"TE line beginning with a space", post + " Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", refused},
        {"TE chunked, identity", post + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", refused},
        {"TE identity, chunked", post + "Transfer-Encoding: identity, chunked\r\n\r\n0\r\n\r\n", refused},
        {"TE twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", refused},
        {"TE with a vertical tab", post + "Transfer-Encoding:\x0b" "chunked\r\n\r\n0\r\n\r\n", refused},
        {"TE with a form feed", post + "Transfer-Encoding:\x0c" "chunked\r\n\r\n0\r\n\r\n", refused},
        {"TE chunked with a NUL", post + "Transfer-Encoding: chunked\0\r\n\r\n0\r\n\r\n"s, refused},
        {"TE with extra spaces (optional white space)", post + "Transfer-Encoding:   chunked  \r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         forwarded, upstream("POST /x HTTP/1.1", "abc")},
        {"TE with a tab (optional white space)", post + "Transfer-Encoding:\tchunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", forwarded,
         upstream("POST /x HTTP/1.1", "abc")},
        // Chunk sizes and extensions.
        {"chunk size beyond 64 bits", chunked + "1ffffffffffffffff\r\nabc\r\n0\r\n\r\n", refused},
        {"chunk size negative", chunked + "-3\r\nabc\r\n0\r\n\r\n", refused},
        {"chunk size with 0x", chunked + "0x3\r\nabc\r\n0\r\n\r\n", refused},
        {"chunk size with a plus sign", chunked + "+3\r\nabc\r\n0\r\n\r\n", refused},
        {"chunk extension with a bare CR", chunked + "3;a=b\rc\r\nabc\r\n0\r\n\r\n", refused},
        {"chunk extension with an unclosed quote", chunked + "3;a=\"b\r\nabc\r\n0\r\n\r\n", refused},
        {"chunk extension with a quoted CR LF", chunked + "3;a=\"\r\n\"\r\nabc\r\n0\r\n\r\n", refused},
        {"chunk extension with a quoted value", chunked + "3;a=\"b c\"\r\nabc\r\n0\r\n\r\n", forwarded,
         upstream("POST /x HTTP/1.1", "abc")},
        {"chunk data longer than its size", chunked + "3\r\nabcdef\r\n0\r\n\r\n", refused},
        // Line ends, NUL and folding.
        {"bare CR ending a header line", "GET /x HTTP/1.1\r\n" + host + "X-A: b\r\r\n\r\n", refused},
        {"bare CR inside a header value", "GET /x HTTP/1.1\r\n" + host + "X-A: b\rX-B: c\r\n\r\n", refused},
        {"bare LF ending a header line", "GET /x HTTP/1.1\r\n" + host + "X-A: b\n\r\n", refused},
        {"NUL in a header value", "GET /x HTTP/1.1\r\n" + host + "X-A: b\0c\r\n\r\n"s, refused},
        {"NUL in the request target", "GET /x\0y HTTP/1.1\r\n"s + host + "\r\n", refused},
        {"obs-fold", "GET /x HTTP/1.1\r\n" + host + "X-A: b\r\n c\r\n\r\n", refused},
        // Targets and authorities.
        {"absolute-form target", "GET http://evil.example/ HTTP/1.1\r\n" + host + "\r\n", refused},
        {"absolute-form target of the same host", "GET https://"s + kHost + "/x HTTP/1.1\r\n" + host + "\r\n", refused},
        {"target beginning with @", "GET @evil.example/ HTTP/1.1\r\n" + host + "\r\n", refused},
        {"authority-form target", "GET evil.example:443 HTTP/1.1\r\n" + host + "\r\n", refused},
        {"target beginning with //", "GET //evil.example/ HTTP/1.1\r\n" + host + "\r\n", forwarded,
         upstream("GET //evil.example/ HTTP/1.1")},
        {"target with @ in its path", "GET /x@evil.example/ HTTP/1.1\r\n" + host + "\r\n", forwarded,
         upstream("GET /x@evil.example/ HTTP/1.1")},
        {"Host disagreeing with the CONNECT host", "GET /x HTTP/1.1\r\nHost: evil.example\r\n\r\n", forwarded,
         upstream("GET /x HTTP/1.1")},
        {"Host with userinfo", "GET /x HTTP/1.1\r\nHost: "s + kHost + "@evil.example\r\n\r\n", forwarded,
         upstream("GET /x HTTP/1.1")},
        {"Host twice, disagreeing", "GET /x HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", refused},
        // Versions.
        {"HTTP/0.9 request line", "GET /x\r\n\r\n", refused},
        {"HTTP/2.0 request line", "GET /x HTTP/2.0\r\n" + host + "\r\n", refused},
        {"HTTP/1.10 request line", "GET /x HTTP/1.10\r\n" + host + "\r\n", refused},
        // A second request inside a body is body, counted by Content-Length.
        {"request hidden in a Content-Length body",
         post + "Content-Length: " + std::to_string(hidden.size()) + "\r\n\r\n" + hidden, forwarded,
         upstream("POST /x HTTP/1.1", hidden)},
        {"request hidden in a chunked body",
         chunked + [&] { std::ostringstream s; s << std::hex << hidden.size(); return s.str(); }() + "\r\n" + hidden +
             "\r\n0\r\n\r\n",
         forwarded, upstream("POST /x HTTP/1.1", hidden)},
    };
    startProxy({origin.connectTo(kHost)});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        origin.clear();
        auto client = openTunnel(kHost);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send(c.bytes));
        if (c.verdict == Verdict::refused) {
            std::string answer;
            EXPECT_TRUE(client->waitForClose(5s, &answer)) << "the connection stayed open";
            EXPECT_EQ(answer, kBadRequest);
            EXPECT_EQ(origin.received(), "");
        } else {
            auto response = client->readResponse(30s);
            ASSERT_TRUE(response) << "no answer";
            EXPECT_EQ(response->status, 200);
            EXPECT_EQ(response->body, "ok");
            EXPECT_EQ(origin.received(), c.atOrigin);
        }
    }
}
