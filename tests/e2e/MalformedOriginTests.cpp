// Origins that answer with a malformed or ambiguous head, written byte for byte by a raw server,
// through the built proxy: the client gets the proxy's own 502 and a close (or, when the fault
// shows only after the head went out, a cut answer), never the origin's ambiguous bytes and never
// a wait without end; the log line names the fault in words. Well-formed neighbours of the faults
// (chunked coding, a plain length) still get through.
//
// The origin keeps every connection open after its bytes, the worst case for a client: anything
// the proxy fails to refuse shows up as an answer or a wait, and every wait here is bounded.

#include <gtest/gtest.h>

#include <map>

#include "tests/e2e/ProxyFixture.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

constexpr const char* kHost = "api.anthropic.com";
const std::string kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                "Content-Length: 12\r\nConnection: close\r\n\r\nBad Gateway\n";

enum class Outcome {
    /// 502 from the proxy, then a close.
    refused,
    /// The head went out before the fault: the answer is cut short by a close.
    cut,
    /// Passed on, framed by the proxy: status 200, body "ok", one Content-Length at most.
    passed,
};

struct Case {
    const char* name;
    std::string answer; // the origin's bytes, exactly
    Outcome outcome;
    /// For refused and cut answers: the fault as the proxy's log line words it.
    std::string words;
};

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

} // namespace

class MalformedOriginTest : public ProxyFixture {
protected:
    // Answers "GET /<n>" with the n-th case's bytes and then keeps the connection open.
    std::map<std::string, std::string> answers;
    TestHTTPServer origin{originCA.serverContext({kHost}), [this](const RecordedRequest& r, ResponseWriter& w) {
                              const auto it = answers.find(r.target);
                              if (it == answers.end() || !w.raw(it->second)) return;
                              w.stall();
                          }};
};

TEST_F(MalformedOriginTest, MalformedAnswersGetBadGatewayWithTheCauseAndNeverTheOriginsBytes) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string hundred(100, 'a');
    std::string bigHead = ok + "Content-Length: 2\r\n";
    for (int i = 0; i < 80; ++i) bigHead += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
    std::string manyLines = ok + "Content-Length: 2\r\n";
    for (int i = 0; i < 300; ++i) manyLines += "X-" + std::to_string(i) + ": v\r\n";
    using enum Outcome;
    const Case cases[] = {
        // Line breaks, NUL and folding inside a header.
        {"bare CR inside a value", ok + "Content-Length: 2\r\nX-A: a\rSet-Cookie: x=1\r\n\r\nok", refused,
         "a bare CR in header X-A"},
        {"bare CR ending a line", ok + "Content-Length: 2\r\nX-A: a\r\r\n\r\nok", refused, "a bare CR in header X-A"},
        {"NUL inside a value", ok + "Content-Length: 2\r\nX-A: a\0b\r\n\r\nok"s, refused, "a NUL byte in header X-A"},
        {"obs-fold", ok + "Content-Length: 2\r\nX-A: a\r\n Set-Cookie: x=1\r\n\r\nok", refused,
         "a folded line (obs-fold) in header X-A"},
        {"first header line folded", ok + " Content-Length: 2\r\nX-A: a\r\n\r\nok", refused,
         "a header line without a valid name"},
        {"space before the colon", ok + "Content-Length : 2\r\n\r\nok", refused, "a header line without a valid name"},
        {"line without a colon", ok + "Content-Length: 2\r\nX-A\r\n\r\nok", refused, "a header line without a valid name"},
        // Content-Length.
        {"two different Content-Length values", ok + "Content-Length: 50\r\nContent-Length: 100\r\n\r\n" + hundred,
         refused, "a repeated Content-Length"},
        {"a Content-Length list of different values", ok + "Content-Length: 2, 3\r\n\r\nok", refused,
         "an invalid Content-Length"},
        {"negative Content-Length", ok + "Content-Length: -1\r\n\r\nok", refused, "an invalid Content-Length"},
        {"Content-Length not a number", ok + "Content-Length: abc\r\n\r\nok", refused, "an invalid Content-Length"},
        {"Content-Length with a sign", ok + "Content-Length: +2\r\n\r\nok", refused, "an invalid Content-Length"},
        {"Content-Length beyond 64 bits", ok + "Content-Length: 99999999999999999999999\r\n\r\nok", refused,
         "an invalid Content-Length"},
        // Transfer-Encoding.
        {"Content-Length and Transfer-Encoding", ok + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         refused, "both Content-Length and Transfer-Encoding"},
        {"Transfer-Encoding gzip", ok + "Transfer-Encoding: gzip\r\n\r\nokok", refused,
         "a Transfer-Encoding other than chunked"},
        {"Transfer-Encoding chunked, gzip", ok + "Transfer-Encoding: chunked, gzip\r\n\r\nokok", refused,
         "a Transfer-Encoding other than chunked"},
        {"Transfer-Encoding gzip, chunked", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", refused,
         "a Transfer-Encoding other than chunked"},
        {"Transfer-Encoding chunked twice",
         ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", refused,
         "a Transfer-Encoding other than chunked"},
        // Status.
        {"101 to a request that asked for no upgrade",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: foo\r\nConnection: upgrade\r\n\r\nhello", refused,
         "101 Switching Protocols to a request that asked for no upgrade"},
        {"status beyond 599", "HTTP/1.1 999 Odd\r\nContent-Length: 2\r\n\r\nok", refused, "status 999 outside 100 to 599"},
        // Size.
        {"head over 64 KiB", bigHead + "\r\nok", refused, "a response head over 64 KiB"},
        {"more than 256 header lines", manyLines + "\r\nok", refused, "more than 256 header lines"},
        // One line longer than a whole head may be, refused before its end is read.
        {"one header line over 100 KiB", ok + "Content-Length: 2\r\nX-A: " + std::string(110 * 1024, 'a') + "\r\n\r\nok",
         refused, "a response head over 64 KiB"},
        // The head is sound, the body's framing is not: the client has the head already.
        {"bad chunk size midway", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\nzz\r\nab\r\n0\r\n\r\n", cut,
         "bad chunked coding"},
        // Sound neighbours.
        // Said twice alike, a length is unambiguous, but RFC 9110 lets a recipient refuse it
        // rather than merge it, and the reader refuses every repeated or listed length.
        {"Content-Length twice, same value", ok + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nok", refused,
         "a repeated Content-Length"},
        {"a Content-Length list of one value", ok + "Content-Length: 2, 2\r\n\r\nok", refused,
         "an invalid Content-Length"},
        {"chunked", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", passed},
        // RFC 9112 lets a recipient take a bare LF for a line end; this reader, strict, refuses it.
        {"header line ended by a bare LF", ok + "Content-Length: 2\nX-A: a\r\n\r\nok", refused, "a bare LF in header Content-Length"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) answers["/" + std::to_string(i)] = cases[i].answer;

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // A proxy of its own for each row: no connection a previous row left in the pool.
        stopProxy();
        startProxy({origin.connectTo(kHost)});
        auto client = openTunnel(kHost);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: " + kHost + "\r\n\r\n"));
        if (c.outcome == Outcome::passed) {
            const auto response = client->readResponse(5s);
            ASSERT_TRUE(response) << "no whole answer";
            EXPECT_EQ(response->status, 200);
            EXPECT_EQ(response->body, "ok");
            EXPECT_LE(occurrences(response->rawHead, "Content-Length:"), 1u) << response->rawHead;
            continue;
        }
        std::string received;
        EXPECT_TRUE(client->waitForClose(5s, &received)) << "the connection stayed open";
        std::string line = c.outcome == Outcome::refused ? "direct error for "s + kHost + ": "
                                                         : "answer from "s + kHost + " cut midway: ";
        line += "malformed answer from "s + kHost + ": " + c.words + " (URLError -1011)";
        if (c.outcome == Outcome::refused) {
            EXPECT_EQ(received, kBadGateway);
        } else {
            EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << received;
            EXPECT_EQ(received.find("0\r\n\r\n"), std::string::npos) << "a cut answer passed for a whole one";
            EXPECT_EQ(received.find("zz"), std::string::npos);
        }
        EXPECT_TRUE(proxy->waitForOutput(line, 2s)) << line << "\n" << proxy->output();
    }
}
