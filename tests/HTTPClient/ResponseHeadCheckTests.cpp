// The verdict on response heads: every way a head can be read two ways is refused with its
// words, its sound neighbours pass (with one Content-Length said twice alike merged).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VerdaquinCore/HTTPClient/ResponseHeadCheck.hpp"

namespace verdaquin {
namespace {

using namespace std::string_literals;
using Fault = ResponseHeadFault;

struct Case {
    const char* name;
    int status;
    HTTPHeaders headers;
    Fault fault;
    /// For refusals: the words. For sound heads: empty.
    std::string words;
    /// For sound heads: the headers passed on, when they differ from those received.
    std::optional<HTTPHeaders> passedOn = std::nullopt;
    bool upgradeAsked = false;
    std::size_t wireBytes = 100;
};

TEST(ResponseHeadCheckTest, RefusesEveryAmbiguousHeadWithItsWordsAndPassesItsSoundNeighbours) {
    const HTTPHeaders length2{{"Content-Length", "2"}};
    const Case cases[] = {
        // Sound heads.
        {"plain", 200, {{"Content-Length", "2"}, {"X-A", "a"}}, Fault::none, ""},
        {"no framing header (read to the close)", 200, {{"X-A", "a"}}, Fault::none, ""},
        {"chunked", 200, {{"Transfer-Encoding", "chunked"}}, Fault::none, ""},
        {"chunked in another letter case", 200, {{"transfer-encoding", "Chunked"}}, Fault::none, ""},
        {"a tab and a space inside a value", 200, {{"X-A", "a\tb c"}}, Fault::none, ""},
        {"bytes beyond ASCII in a value", 200, {{"X-A", "caf\xc3\xa9"}}, Fault::none, ""},
        {"Content-Length zero", 204, {{"Content-Length", "0"}}, Fault::none, ""},
        {"Content-Length twice, one value, merged at its first place", 200,
         {{"Content-Length", "2"}, {"X-A", "a"}, {"content-length", "2"}}, Fault::none, "",
         HTTPHeaders{{"Content-Length", "2"}, {"X-A", "a"}}},
        {"Content-Length list of one value", 200, {{"Content-Length", "2, 2,2"}}, Fault::none, "", length2},
        {"Content-Length with leading zeros", 200, {{"Content-Length", "002"}, {"Content-Length", "2"}}, Fault::none, "",
         length2},
        {"largest Content-Length", 200, {{"Content-Length", "9223372036854775807"}}, Fault::none, ""},
        {"101 to an upgrade asked for", 101, {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}, Fault::none, "",
         std::nullopt, true},
        {"head at the byte limit", 200, {}, Fault::none, "", std::nullopt, false, 64 * 1024},
        // Size and status.
        {"head over the byte limit", 200, {}, Fault::oversized, "a response head over 64 KiB", std::nullopt, false,
         64 * 1024 + 1},
        {"status below 100", 99, {}, Fault::badStatus, "status 99 outside 100 to 599"},
        {"status beyond 599", 600, {}, Fault::badStatus, "status 600 outside 100 to 599"},
        {"no status", 0, {}, Fault::badStatus, "status 0 outside 100 to 599"},
        {"101 to a request that asked for no upgrade", 101, {{"Upgrade", "foo"}, {"Connection", "upgrade"}},
         Fault::unaskedUpgrade, "101 Switching Protocols to a request that asked for no upgrade"},
        // Names.
        {"space before the colon", 200, {{"Content-Length ", "2"}}, Fault::badFieldName, "a header line without a valid name"},
        {"first line folded (name after white space)", 200, {{" Content-Length", "2"}}, Fault::badFieldName,
         "a header line without a valid name"},
        {"line without a colon", 200, {{"", "X-A"}}, Fault::badFieldName, "a header line without a valid name"},
        {"a status line among the headers", 200, {{"HTTP/1.1 200 OK", ""}}, Fault::badFieldName,
         "a header line without a valid name"},
        {"NUL in a name", 200, {{"X-\0A"s, "a"}}, Fault::badFieldName, "a header line without a valid name"},
        // Line ends, NUL and folds inside values.
        {"bare CR inside a value", 200, {{"X-A", "a\rSet-Cookie: x=1"}}, Fault::bareCR, "a bare CR in header X-A"},
        {"bare CR ending a value", 200, {{"X-A", "a\r"}}, Fault::bareCR, "a bare CR in header X-A"},
        {"CR LF without white space after it", 200, {{"X-A", "a\r\nSet-Cookie: x=1"}}, Fault::bareCR,
         "a bare CR in header X-A"},
        {"bare LF inside a value", 200, {{"X-A", "a\nb"}}, Fault::bareLF, "a bare LF in header X-A"},
        {"NUL inside a value", 200, {{"X-A", "a\0b"s}}, Fault::nulByte, "a NUL byte in header X-A"},
        {"folded line", 200, {{"X-A", "a\r\n b"}}, Fault::foldedLine, "a folded line (obs-fold) in header X-A"},
        {"folded line with a tab", 200, {{"X-A", "a\r\n\tb"}}, Fault::foldedLine, "a folded line (obs-fold) in header X-A"},
        {"a long name cut short in the words", 200, {{std::string(60, 'N'), "a\r"}}, Fault::bareCR,
         "a bare CR in header " + std::string(40, 'N')},
        // Content-Length.
        {"two different Content-Length fields", 200, {{"Content-Length", "50"}, {"Content-Length", "100"}},
         Fault::conflictingContentLength, "two different Content-Length values (50 and 100)"},
        {"a Content-Length list of two values", 200, {{"Content-Length", "2, 3"}}, Fault::conflictingContentLength,
         "two different Content-Length values (2 and 3)"},
        {"negative Content-Length", 200, {{"Content-Length", "-1"}}, Fault::badContentLength, "an invalid Content-Length"},
        {"Content-Length with a sign", 200, {{"Content-Length", "+2"}}, Fault::badContentLength, "an invalid Content-Length"},
        {"Content-Length not a number", 200, {{"Content-Length", "2a"}}, Fault::badContentLength, "an invalid Content-Length"},
        {"Content-Length empty", 200, {{"Content-Length", ""}}, Fault::badContentLength, "an invalid Content-Length"},
        {"Content-Length list with an empty member", 200, {{"Content-Length", "2,,2"}}, Fault::badContentLength,
         "an invalid Content-Length"},
        {"Content-Length beyond 2^63 - 1", 200, {{"Content-Length", "9223372036854775808"}}, Fault::badContentLength,
         "an invalid Content-Length"},
        {"Content-Length of 20 digits", 200, {{"Content-Length", "00000000000000000002"}}, Fault::badContentLength,
         "an invalid Content-Length"},
        // Transfer-Encoding.
        {"Content-Length and Transfer-Encoding", 200, {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}},
         Fault::contentLengthWithTransferEncoding, "both Content-Length and Transfer-Encoding"},
        {"Transfer-Encoding and an invalid Content-Length", 200, {{"Transfer-Encoding", "chunked"}, {"Content-Length", "x"}},
         Fault::contentLengthWithTransferEncoding, "both Content-Length and Transfer-Encoding"},
        {"Transfer-Encoding gzip", 200, {{"Transfer-Encoding", "gzip"}}, Fault::unsupportedTransferEncoding,
         "a Transfer-Encoding other than chunked"},
        {"chunked not last", 200, {{"Transfer-Encoding", "chunked, gzip"}}, Fault::unsupportedTransferEncoding,
         "a Transfer-Encoding other than chunked"},
        {"a coding beneath chunked", 200, {{"Transfer-Encoding", "gzip, chunked"}}, Fault::unsupportedTransferEncoding,
         "a Transfer-Encoding other than chunked"},
        {"chunked in two fields", 200, {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
         Fault::unsupportedTransferEncoding, "a Transfer-Encoding other than chunked"},
        {"a coding split over two fields", 200, {{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}},
         Fault::unsupportedTransferEncoding, "a Transfer-Encoding other than chunked"},
        {"Transfer-Encoding empty", 200, {{"Transfer-Encoding", ""}}, Fault::unsupportedTransferEncoding,
         "a Transfer-Encoding other than chunked"},
        {"chunked with a parameter", 200, {{"Transfer-Encoding", "chunked;q=1"}}, Fault::unsupportedTransferEncoding,
         "a Transfer-Encoding other than chunked"},
        {"chunked with a vertical tab", 200, {{"Transfer-Encoding", "\x0b" "chunked"}}, Fault::unsupportedTransferEncoding,
         "a Transfer-Encoding other than chunked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ResponseHeadVerdict verdict =
            ResponseHeadCheck::check({c.status, c.headers, c.wireBytes}, c.upgradeAsked);
        EXPECT_EQ(verdict.fault, c.fault);
        EXPECT_EQ(verdict.words, c.words);
        EXPECT_EQ(verdict.sound(), c.fault == Fault::none);
        EXPECT_EQ(verdict.headers, c.fault == Fault::none ? c.passedOn.value_or(c.headers) : HTTPHeaders{});
    }
}

// A reader stops collecting an endless head by asking early: the limits are judged before
// anything else, so the part read so far is refused for its size whatever else it holds.
TEST(ResponseHeadCheckTest, LimitsComeFirstAndFollowTheirSettings) {
    const ResponseHeadLimits limits{.maxBytes = 1000, .maxFields = 3};
    const HTTPHeaders four{{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4\r"}};
    struct Row {
        const char* name;
        HTTPHeaders headers;
        std::size_t wireBytes;
        Fault fault;
        std::string words;
    };
    const Row rows[] = {
        {"within both", {{"A", "1"}}, 1000, Fault::none, ""},
        {"one byte over, with a bare CR in it too", {{"A", "1\r"}}, 1001, Fault::oversized, "a response head over 1000 bytes"},
        {"one line over, with a bare CR in it too", four, 50, Fault::tooManyFields, "more than 3 header lines"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto verdict = ResponseHeadCheck::check({200, r.headers, r.wireBytes}, false, limits);
        EXPECT_EQ(verdict.fault, r.fault);
        EXPECT_EQ(verdict.words, r.words);
    }
}

// Lines become fields without losing what the check must see: names keep the white space around
// them, folds and stray CRs stay in their values, and a line without a colon stays a line.
TEST(ResponseHeadCheckTest, LinesBecomeFieldsKeepingWhatTheCheckJudges) {
    struct Row {
        const char* name;
        std::vector<std::string> lines;
        HTTPHeaders fields;
    };
    const Row rows[] = {
        {"plain", {"X-A: a"}, {{"X-A", "a"}}},
        {"white space around the value goes", {"X-A: \t a b \t"}, {{"X-A", "a b"}}},
        {"an empty value", {"X-A:"}, {{"X-A", ""}}},
        {"a colon inside the value stays", {"X-A: a:b"}, {{"X-A", "a:b"}}},
        {"white space before the colon stays with the name", {"Content-Length : 2"}, {{"Content-Length ", "2"}}},
        {"a line without a colon", {"X-A"}, {{"", "X-A"}}},
        {"a fold continues the value as received", {"X-A: a", " b ", "\tc"}, {{"X-A", "a\r\n b \r\n\tc"}}},
        {"a fold with nothing before it keeps its white space in the name", {" X-A: a"}, {{" X-A", "a"}}},
        {"a stray CR stays", {"X-A: a\r"}, {{"X-A", "a\r"}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ReceivedResponseHead head{200, {}, 17};
        std::size_t bytes = 17;
        for (const auto& line : r.lines) {
            ResponseHeadCheck::addLine(head, line, line.size() + 2);
            bytes += line.size() + 2;
        }
        EXPECT_EQ(head.headers, r.fields);
        EXPECT_EQ(head.wireBytes, bytes);
    }
}

} // namespace
} // namespace verdaquin
