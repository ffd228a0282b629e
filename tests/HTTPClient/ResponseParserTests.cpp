// The upstream response reader: what it makes of an answer (status, headers, body, whether the
// connection may carry another, or the refusal in words) must not depend on how the bytes were
// cut by the network: each case is read whole, split at every offset, and byte by byte.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VerdaquinCore/HTTPClient/ResponseParser.hpp"

using namespace verdaquin;
using namespace std::string_literals;

namespace {

// What the reader made of one answer, in one line, for comparing runs.
std::string read(const std::vector<std::string_view>& pieces, bool headRequest = false, bool closeAtEnd = false) {
    ResponseParser parser;
    parser.reset(headRequest);
    std::string body, trace;
    bool headSeen = false;
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        auto piece = pieces[p];
        while (true) {
            const auto result = parser.feed(piece, body);
            piece.remove_prefix(result.consumed);
            if (result.event == ResponseParser::Event::head && !headSeen) {
                headSeen = true;
                trace += "head " + std::to_string(parser.head().status);
                for (const auto& [name, value] : parser.head().headers) trace += " [" + name + "=" + value + "]";
                trace += ";";
                continue;
            }
            if (result.event == ResponseParser::Event::complete) {
                std::string extra(piece);
                for (std::size_t q = p + 1; q < pieces.size(); ++q) extra += pieces[q];
                return trace + " body " + body + "; complete" + (parser.keepAlive() ? " keep" : " close") +
                       (extra.empty() ? "" : "; extra " + extra);
            }
            if (result.event == ResponseParser::Event::error) return trace + " error: " + parser.error();
            if (result.event == ResponseParser::Event::needMore) break;
        }
    }
    if (closeAtEnd) {
        const auto end = parser.finish();
        if (end.event == ResponseParser::Event::complete) return trace + " body " + body + "; complete at close";
        if (end.event == ResponseParser::Event::error) return trace + " error: " + parser.error();
    }
    return trace + " body " + body + "; incomplete";
}

struct Case {
    const char* name;
    std::string answer;
    std::string expected;
    bool headRequest = false;
    bool closeAtEnd = false;
};

const std::string ok = "HTTP/1.1 200 OK\r\n";

const Case kCases[] = {
    {"content-length", ok + "Content-Length: 5\r\nX-A:  spaced \r\n\r\nhello",
     "head 200 [Content-Length=5] [X-A=spaced]; body hello; complete keep"},
    {"chunked with an extension and a trailer", ok + "Transfer-Encoding: chunked\r\n\r\n3;x=1\r\nhel\r\n2\r\nlo\r\n0\r\nT: v\r\n\r\n",
     "head 200 [Transfer-Encoding=chunked]; body hello; complete keep"},
    {"interim answers are dropped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + ok +
         "Content-Length: 2\r\n\r\nok",
     "head 200 [Content-Length=2]; body ok; complete keep"},
    {"HEAD has no body whatever its length", ok + "Content-Length: 10\r\n\r\n", "head 200 [Content-Length=10]; body ; complete keep",
     true},
    {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", "head 204; body ; complete keep"},
    {"an empty body", ok + "Content-Length: 0\r\n\r\n", "head 200 [Content-Length=0]; body ; complete keep"},
    {"304 has no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n",
     "head 304 [Content-Length=7]; body ; complete keep"},
    {"Connection: close", ok + "Content-Length: 2\r\nConnection: close\r\n\r\nok",
     "head 200 [Content-Length=2] [Connection=close]; body ok; complete close"},
    {"a body read to the close", ok + "\r\nuntil the end", "head 200; body until the end; complete at close", false, true},
    {"cut short by the close", ok + "Content-Length: 10\r\n\r\nshort",
     "head 200 [Content-Length=10]; error: closed the connection before the answer was complete", false, true},
    {"bytes after the answer are left to the caller", ok + "Content-Length: 2\r\n\r\nokEXTRA",
     "head 200 [Content-Length=2]; body ok; complete keep; extra EXTRA"},
    // Refused: nothing of these reaches a client.
    {"bare CR in a value", ok + "Content-Length: 2\r\nX-A: a\rSet-Cookie: x=1\r\n\r\nok", " error: a bare CR in header X-A"},
    {"NUL in a value", ok + "Content-Length: 2\r\nX-A: a\0b\r\n\r\nok"s, " error: a NUL byte in header X-A"},
    {"folded line", ok + "Content-Length: 2\r\nX-A: a\r\n b\r\n\r\nok", " error: a folded line (obs-fold) in header X-A"},
    {"two lengths", ok + "Content-Length: 50\r\nContent-Length: 100\r\n\r\n",
     " error: a repeated Content-Length"},
    {"length and coding", ok + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n",
     " error: both Content-Length and Transfer-Encoding"},
    {"unasked 101", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n",
     " error: 101 Switching Protocols to a request that asked for no upgrade"},
    {"bad chunk size after the head", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
     "head 200 [Transfer-Encoding=chunked]; error: bad chunked coding"},
    {"not HTTP", "SSH-2.0-OpenSSH\r\n", " error: no HTTP/1.1 status line"},
};

} // namespace

TEST(ResponseParserTest, TheSameAnswerWhateverTheReads) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string_view answer = c.answer;
        const std::string whole = read({answer}, c.headRequest, c.closeAtEnd);
        EXPECT_EQ(whole, c.expected);
        for (std::size_t at = 1; at < answer.size(); ++at)
            EXPECT_EQ(read({answer.substr(0, at), answer.substr(at)}, c.headRequest, c.closeAtEnd), whole) << "split at " << at;
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < answer.size(); ++i) bytes.push_back(answer.substr(i, 1));
        EXPECT_EQ(read(bytes, c.headRequest, c.closeAtEnd), whole) << "byte by byte";
    }
}

TEST(ResponseParserTest, AHeadOverTheLimitIsRefusedBeforeItEnds) {
    ResponseParser parser;
    parser.reset(false);
    std::string body;
    const std::string line = "X-Pad: " + std::string(1000, 'p') + "\r\n";
    auto result = parser.feed(ok, body);
    for (int i = 0; i < 100 && result.event == ResponseParser::Event::needMore; ++i) result = parser.feed(line, body);
    EXPECT_EQ(result.event, ResponseParser::Event::error);
    EXPECT_EQ(parser.error(), "a response head over 64 KiB");
}
