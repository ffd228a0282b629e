// Fuzzes RequestParser: the events must not depend on how the bytes are cut into reads (the
// whole input at once against reads of a fuzzer-chosen size), every result must stay inside the
// input it was given, and an error must be final. Every head handed out must also rebuild into
// an upstream head that cannot be read two ways: no CR, LF or NUL in a method, target, header
// name or value, header names made of token characters, one Host at most, and at most one
// framing header (Content-Length or Transfer-Encoding) left after the hop-by-hop removal, none
// when the body came chunked.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.hpp"
#include "fuzz/FuzzTargets.hpp"
#include "VerdaquinCore/InterceptEngine/RequestParser.hpp"
#include "VerdaquinCore/Support/Text.hpp"

using namespace verdaquin;

namespace {

std::string describe(const RequestParser::Head& head) {
    std::string text = head.method + ' ' + head.target + ' ' + std::to_string(head.versionMinor) +
        (head.keepAlive ? "k" : "") + (head.expectsContinue ? "c" : "") + (head.webSocketUpgrade ? "w" : "") +
        (head.chunked ? "t" : "") + (head.contentLength ? std::to_string(*head.contentLength) : "-");
    for (const auto& [name, value] : head.headers) {
        text += '\n' + name + ':' + value;
    }
    return text;
}

bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool hasLineBreakOrNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void checkUpstreamHead(const RequestParser::Head& head) {
    FUZZ_CHECK(!head.method.empty());
    for (const char c : head.method) FUZZ_CHECK(isTokenChar(c));
    FUZZ_CHECK(!hasLineBreakOrNul(head.target) && head.target.find(' ') == std::string::npos);
    const ParsedRequest request = head.parsedRequest(nullptr);
    std::size_t hosts = 0;
    std::size_t framing = 0;
    for (const auto& [name, value] : request.headers) {
        FUZZ_CHECK(!name.empty());
        for (const char c : name) FUZZ_CHECK(isTokenChar(c));
        FUZZ_CHECK(!hasLineBreakOrNul(value));
        if (asciiEqualsIgnoringCase(name, "host")) ++hosts;
        if (asciiEqualsIgnoringCase(name, "content-length") || asciiEqualsIgnoringCase(name, "transfer-encoding"))
            ++framing;
    }
    FUZZ_CHECK(hosts <= 1);
    FUZZ_CHECK(framing <= 1);
    if (head.chunked) FUZZ_CHECK(framing == 0 && !head.contentLength);
}

// The events for `input` read `readSize` bytes at a time, body pieces joined.
std::string trace(std::string_view input, std::size_t readSize, RequestParser::Limits limits) {
    RequestParser parser(limits);
    std::string events;
    std::string buffer;
    std::string body;
    std::size_t fed = 0;
    bool done = false;
    while (!done && fed < input.size()) {
        const std::string_view read = input.substr(fed, readSize);
        fed += read.size();
        buffer += read;
        for (;;) {
            const auto result = parser.feed(buffer);
            FUZZ_CHECK(result.consumed <= buffer.size());
            const bool bodyGoesOn =
                result.event == RequestParser::Event::body || result.event == RequestParser::Event::needMore;
            if (!bodyGoesOn && !body.empty()) {
                events += "B(" + body + ")";
                body.clear();
            }
            if (result.event == RequestParser::Event::error) {
                events += parser.error() == RequestParser::Error::headTooLarge ? "E431" : "E400";
                FUZZ_CHECK(parser.feed(buffer).event == RequestParser::Event::error);
                done = true;
                break;
            }
            if (result.event == RequestParser::Event::needMore) {
                FUZZ_CHECK(result.consumed == buffer.size());
                buffer.clear();
                break;
            }
            if (result.event == RequestParser::Event::body) {
                FUZZ_CHECK(!result.body.empty());
                FUZZ_CHECK(result.body.data() >= buffer.data());
                FUZZ_CHECK(result.body.data() + result.body.size() <= buffer.data() + result.consumed);
                body += result.body;
            } else if (result.event == RequestParser::Event::head) {
                const auto& head = parser.head();
                checkUpstreamHead(head);
                FUZZ_CHECK(head.target == "*" ? head.method == "OPTIONS" : (!head.target.empty() && head.target[0] == '/'));
                events += "H(" + describe(head) + ")";
                if (head.webSocketUpgrade) {
                    events += "R(" + buffer.substr(result.consumed) + std::string(input.substr(fed)) + ")";
                    done = true;
                    break;
                }
            } else {
                events += "M";
            }
            buffer.erase(0, result.consumed);
        }
    }
    if (!body.empty()) {
        events += "B(" + body + ")";
    }
    return events;
}

} // namespace

int verdaquin::fuzz::requestParser(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte chooses the read size; small limits let the fuzzer reach them.
    const std::size_t readSize = 1 + data[0] % 32;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const RequestParser::Limits limits{.maxHeadBytes = 512, .maxHeaderCount = 8};
    FUZZ_CHECK(trace(input, input.size() + 1, limits) == trace(input, readSize, limits));
    return 0;
}
