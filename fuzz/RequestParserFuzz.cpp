// Fuzzes RequestParser: the events must not depend on how the bytes are cut into reads (the
// whole input at once against reads of a fuzzer-chosen size), every result must stay inside the
// input it was given, and an error must be final.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "VerdaquinCore/InterceptEngine/RequestParser.hpp"

using namespace verdaquin;

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::string describe(const RequestParser::Head& head) {
    std::string text = head.method + ' ' + head.target + ' ' + std::to_string(head.versionMinor) +
        (head.keepAlive ? "k" : "") + (head.expectsContinue ? "c" : "") + (head.webSocketUpgrade ? "w" : "") +
        (head.chunked ? "t" : "") + (head.contentLength ? std::to_string(*head.contentLength) : "-");
    for (const auto& [name, value] : head.headers) {
        text += '\n' + name + ':' + value;
    }
    return text;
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
            check(result.consumed <= buffer.size());
            const bool bodyGoesOn =
                result.event == RequestParser::Event::body || result.event == RequestParser::Event::needMore;
            if (!bodyGoesOn && !body.empty()) {
                events += "B(" + body + ")";
                body.clear();
            }
            if (result.event == RequestParser::Event::error) {
                events += parser.error() == RequestParser::Error::headTooLarge ? "E431" : "E400";
                check(parser.feed(buffer).event == RequestParser::Event::error);
                done = true;
                break;
            }
            if (result.event == RequestParser::Event::needMore) {
                check(result.consumed == buffer.size());
                buffer.clear();
                break;
            }
            if (result.event == RequestParser::Event::body) {
                check(!result.body.empty());
                check(result.body.data() >= buffer.data());
                check(result.body.data() + result.body.size() <= buffer.data() + result.consumed);
                body += result.body;
            } else if (result.event == RequestParser::Event::head) {
                const auto& head = parser.head();
                check(head.target == "*" ? head.method == "OPTIONS" : (!head.target.empty() && head.target[0] == '/'));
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte chooses the read size; small limits let the fuzzer reach them.
    const std::size_t readSize = 1 + data[0] % 32;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const RequestParser::Limits limits{.maxHeadBytes = 512, .maxHeaderCount = 8};
    check(trace(input, input.size() + 1, limits) == trace(input, readSize, limits));
    return 0;
}
