#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "VerdaquinCore/InterceptEngine/ConnectHead.hpp"

using namespace verdaquin;
using Status = ConnectHead::Status;

namespace {

std::string describe(const ConnectHead::Outcome& outcome) {
    switch (outcome.status) {
    case Status::needMore:
        return "needMore";
    case Status::tooLarge:
        return "tooLarge";
    case Status::notConnect:
        return "notConnect";
    case Status::complete:
        break;
    }
    if (!outcome.target) {
        return "complete without target";
    }
    return "complete host=" + outcome.target->host + " port=" + std::to_string(outcome.target->port) +
        " leftover=" + outcome.target->leftover;
}

// The verdict for `input` delivered in the given pieces. Like the front door, it stops at the
// first verdict; the bytes of that read after the head are the target's leftover, and any later
// pieces would simply be read afterwards, so they are appended to the leftover here.
std::string feedPieces(const std::vector<std::string>& pieces) {
    ConnectHead head;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        auto outcome = head.feed(pieces[i]);
        if (outcome.status == Status::needMore) {
            continue;
        }
        if (outcome.target) {
            for (std::size_t j = i + 1; j < pieces.size(); ++j) {
                outcome.target->leftover += pieces[j];
            }
        }
        return describe(outcome);
    }
    return "needMore";
}

struct HeadCase {
    const char* name;
    std::string input;
    std::string expected;
};

const std::vector<HeadCase>& headCases() {
    static const std::vector<HeadCase> cases = {
        {"host and port with a Host header",
         "CONNECT api.example.com:443 HTTP/1.1\r\nHost: api.example.com:443\r\n\r\n",
         "complete host=api.example.com port=443 leftover="},
        {"lower-case method", "connect example.com:8443 HTTP/1.1\r\n\r\n",
         "complete host=example.com port=8443 leftover="},
        {"mixed-case method", "CoNnEcT example.com:8443 HTTP/1.1\r\n\r\n",
         "complete host=example.com port=8443 leftover="},
        {"bare host takes 443", "CONNECT example.com HTTP/1.1\r\n\r\n",
         "complete host=example.com port=443 leftover="},
        {"host case kept as written", "CONNECT API.Example.COM:443 HTTP/1.1\r\n\r\n",
         "complete host=API.Example.COM port=443 leftover="},
        {"non-numeric port takes 443", "CONNECT example.com:abc HTTP/1.1\r\n\r\n",
         "complete host=example.com port=443 leftover="},
        {"empty port takes 443", "CONNECT example.com: HTTP/1.1\r\n\r\n",
         "complete host=example.com port=443 leftover="},
        {"last colon splits", "CONNECT a:b:8443 HTTP/1.1\r\n\r\n", "complete host=a:b port=8443 leftover="},
        {"bracketed IPv6 with port", "CONNECT [::1]:8443 HTTP/1.1\r\n\r\n", "complete host=::1 port=8443 leftover="},
        {"bracketed IPv6 without port", "CONNECT [::1] HTTP/1.1\r\n\r\n", "complete host=::1 port=443 leftover="},
        {"bracketed IPv6 with empty port", "CONNECT [2001:db8::1]: HTTP/1.1\r\n\r\n",
         "complete host=2001:db8::1 port=443 leftover="},
        {"port after the first colon behind the bracket", "CONNECT [::1]x:80 HTTP/1.1\r\n\r\n",
         "complete host=::1 port=80 leftover="},
        {"two ports behind the bracket are no integer", "CONNECT [::1]:80:90 HTTP/1.1\r\n\r\n",
         "complete host=::1 port=443 leftover="},
        {"unclosed bracket is read as host:port", "CONNECT [::1 HTTP/1.1\r\n\r\n", "complete host=[: port=1 leftover="},
        {"runs of spaces", "CONNECT    example.com:80     HTTP/1.1\r\n\r\n",
         "complete host=example.com port=80 leftover="},
        {"no version", "CONNECT example.com:80\r\n\r\n", "complete host=example.com port=80 leftover="},
        {"leading spaces in one read", "  CONNECT example.com:80 HTTP/1.1\r\n\r\n",
         "complete host=example.com port=80 leftover="},
        {"leftover bytes kept", std::string("CONNECT h:443 HTTP/1.1\r\n\r\n\x16\x03\x01\x00\x05hello", 36),
         std::string("complete host=h port=443 leftover=\x16\x03\x01\x00\x05hello", 44)},
        {"leftover after headers with CRLFs", "CONNECT h:443 HTTP/1.1\r\nA: b\r\n\r\n\r\n\r\nGET",
         "complete host=h port=443 leftover=\r\n\r\nGET"},
        {"invalid UTF-8 in the host is replaced", "CONNECT ex\xFF" "ample.com:443 HTTP/1.1\r\n\r\n",
         "complete host=ex\xEF\xBF\xBD" "ample.com port=443 leftover="},
        {"truncated sequence is one replacement", "CONNECT a\xE2\x82:443 HTTP/1.1\r\n\r\n",
         "complete host=a\xEF\xBF\xBD port=443 leftover="},
        {"valid UTF-8 kept", "CONNECT b\xC3\xBC" "cher.example:443 HTTP/1.1\r\n\r\n",
         "complete host=b\xC3\xBC" "cher.example port=443 leftover="},
        {"GET is refused at its first line", "GET / HTTP/1.1\r\n", "notConnect"},
        {"GET with bare LF", "GET / HTTP/1.1\n", "notConnect"},
        {"method without the following space", "CONNECT\r\n\r\n", "notConnect"},
        {"longer method word", "CONNECTX h:1 HTTP/1.1\r\n\r\n", "notConnect"},
        {"tab instead of space", "CONNECT\th:1 HTTP/1.1\r\n\r\n", "notConnect"},
        {"short line", "C\r\n", "notConnect"},
        {"no LF yet", "GET / HTTP/1.1", "needMore"},
        {"CONNECT line, head not complete", "CONNECT h:1 HTTP/1.1\r\nHost: h\r\n", "needMore"},
        {"bare LF head never completes", "CONNECT h:1 HTTP/1.1\n\n", "needMore"},
        {"complete head without a target waits", "CONNECT \r\n\r\n", "needMore"},
    };
    return cases;
}

TEST(ConnectHeadTest, ReadsHeadsInOneRead) {
    for (const auto& c : headCases()) {
        EXPECT_EQ(feedPieces({c.input}), c.expected) << c.name;
    }
}

TEST(ConnectHeadTest, SameVerdictAtEverySplitAndByteByByte) {
    for (const auto& c : headCases()) {
        if (std::string(c.name) == "leading spaces in one read") {
            continue; // a first line not starting with "CONNECT " is refused if it arrives alone
        }
        for (std::size_t at = 0; at <= c.input.size(); ++at) {
            EXPECT_EQ(feedPieces({c.input.substr(0, at), c.input.substr(at)}), c.expected) << c.name << " split at " << at;
        }
        std::vector<std::string> bytes;
        for (const char b : c.input) {
            bytes.emplace_back(1, b);
        }
        EXPECT_EQ(feedPieces(bytes), c.expected) << c.name << " byte by byte";
    }
}

TEST(ConnectHeadTest, LeadingSpacesAreRefusedWhenTheFirstLineArrivesAlone) {
    ConnectHead head;
    EXPECT_EQ(head.feed("  CONNECT example.com:80 HTTP/1.1\r\n").status, Status::notConnect);
}

TEST(ConnectHeadTest, CompleteIsReportedOnceWhenTheTerminatorArrives) {
    const std::string input = "CONNECT h:443 HTTP/1.1\r\nHost: h\r\n\r\n";
    ConnectHead head;
    for (std::size_t i = 0; i + 1 < input.size(); ++i) {
        ASSERT_EQ(head.feed(input.substr(i, 1)).status, Status::needMore) << i;
    }
    const auto outcome = head.feed(input.substr(input.size() - 1));
    ASSERT_EQ(outcome.status, Status::complete);
    EXPECT_EQ(outcome.target->host, "h");
    // A verdict is final and holds nothing further.
    const auto again = head.feed("more");
    EXPECT_EQ(again.status, Status::complete);
    EXPECT_FALSE(again.target.has_value());
}

TEST(ConnectHeadTest, Ports) {
    struct Case {
        const char* text;
        std::int64_t port;
        bool inRange;
    } cases[] = {
        {"443", 443, true},
        {"+443", 443, true},
        {"1", 1, true},
        {"65535", 65535, true},
        {"0", 0, false},
        {"-0", 0, false},
        {"-1", -1, false},
        {"65536", 65536, false},
        {"9223372036854775807", INT64_MAX, false},
        {"-9223372036854775808", INT64_MIN, false},
        // Beyond 64 bits it is no integer at all: the default, never a wrapped-around port.
        {"9223372036854775808", 443, true},
        {"-9223372036854775809", 443, true},
        {"99999999999999999999", 443, true},
        {"18446744073709551659", 443, true},
        {"+", 443, true},
        {"-", 443, true},
        {"+-5", 443, true},
        {"0x1bb", 443, true},
        {"443abc", 443, true},
        {"\xD9\xA4\xD9\xA4\xD9\xA3", 443, true}, // Arabic-Indic digits
    };
    for (const auto& c : cases) {
        const auto target = ConnectHead::parse(std::string("CONNECT h:") + c.text + " HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(target.has_value()) << c.text;
        EXPECT_EQ(target->port, c.port) << c.text;
        EXPECT_EQ(target->portInRange(), c.inRange) << c.text;
    }
}

TEST(ConnectHeadTest, SixteenKiBCap) {
    const std::string line = "CONNECT h:443 HTTP/1.1\r\nX: ";

    // Exactly 16384 bytes without a head: still waiting; one more byte: closed without an answer.
    {
        ConnectHead head;
        const std::string filler(ConnectHead::maxBytes - line.size(), 'a');
        EXPECT_EQ(head.feed(line).status, Status::needMore);
        EXPECT_EQ(head.feed(filler).status, Status::needMore);
        EXPECT_EQ(head.feed("a").status, Status::tooLarge);
        EXPECT_EQ(head.feed("\r\n\r\n").status, Status::tooLarge);
    }
    // A complete head of exactly 16384 bytes is accepted.
    {
        ConnectHead head;
        const std::string filler(ConnectHead::maxBytes - line.size() - 4, 'a');
        const auto outcome = head.feed(line + filler + "\r\n\r\n");
        EXPECT_EQ(outcome.status, Status::complete);
    }
    // The size test comes first: one read of 16385 bytes is refused although its head is complete.
    {
        ConnectHead head;
        std::string read = "CONNECT h:443 HTTP/1.1\r\n\r\n";
        read.resize(ConnectHead::maxBytes + 1, 'x');
        EXPECT_EQ(head.feed(read).status, Status::tooLarge);
    }
    // Leftover bytes count too.
    {
        ConnectHead head;
        EXPECT_EQ(head.feed(std::string(ConnectHead::maxBytes - 22, 'x').insert(0, "CONNECT h:1 ")).status, Status::needMore);
        EXPECT_EQ(head.feed("\r\n\r\n" + std::string(20, 'y')).status, Status::tooLarge);
    }
}

TEST(ConnectHeadTest, FirstLineTest) {
    struct Case {
        const char* bytes;
        bool refused;
    } cases[] = {
        {"CONNECT h:1 HTTP/1.1\r\n", false},
        {"connect h:1\n", false},
        {"CONNECT \r\n", false},
        {"CONNECT\r\n", true},
        {"CONNECT\r\r\n", true},
        {"POST / HTTP/1.1\r\n", true},
        {"\r\n", true},
        {"no line end yet", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConnectHead::firstLineRefused(c.bytes), c.refused) << c.bytes;
    }
}

} // namespace
