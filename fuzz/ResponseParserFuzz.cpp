// Fuzzes the upstream response reader: whatever the bytes and however the network cuts them (the
// first byte picks a cut, then the same input is read whole, cut there, and byte by byte), it
// makes the same of them (the same head and body, or a refusal); a head it accepts carries nothing a client could read two ways (no
// line break or NUL in a name or value, at most one Content-Length, no 101), and the words of a
// refusal are one clean line, fit for a log.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzCheck.hpp"
#include "fuzz/FuzzTargets.hpp"
#include "VerdaquinCore/HTTPClient/ResponseParser.hpp"
#include "VerdaquinCore/Support/Text.hpp"

using namespace verdaquin;

namespace {

bool clean(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// The reader's account of one answer, as one string.
std::string readAll(const std::vector<std::string_view>& pieces, bool headRequest) {
    ResponseParser parser;
    parser.reset(headRequest);
    std::string body, trace;
    bool headSeen = false;
    for (auto piece : pieces) {
        for (;;) {
            const auto result = parser.feed(piece, body);
            FUZZ_CHECK(result.consumed <= piece.size());
            piece.remove_prefix(result.consumed);
            if (result.event == ResponseParser::Event::head && !headSeen) {
                headSeen = true;
                const auto& head = parser.head();
                FUZZ_CHECK(head.status >= 200 && head.status <= 599);
                int lengths = 0;
                trace += "head " + std::to_string(head.status);
                for (const auto& [name, value] : head.headers) {
                    FUZZ_CHECK(!name.empty() && clean(name) && clean(value));
                    if (asciiEqualsIgnoringCase(name, "content-length")) ++lengths;
                    trace += "|" + name + ":" + value;
                }
                FUZZ_CHECK(lengths <= 1);
                continue;
            }
            if (result.event == ResponseParser::Event::complete) {
                FUZZ_CHECK(headSeen);
                return trace + " body " + body + (parser.keepAlive() ? " keep" : " close");
            }
            if (result.event == ResponseParser::Event::error) {
                FUZZ_CHECK(!parser.error().empty() && clean(parser.error()) && parser.error().size() < 200);
                // Refused the same way; the words may name the fault by where the read stopped.
                return trace + " error";
            }
            break; // needMore: every byte of the piece was taken
        }
    }
    return trace + " body " + body + " incomplete";
}

} // namespace

int verdaquin::fuzz::responseParser(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool headRequest = data[0] & 1;
    const std::string_view answer(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t cut = answer.empty() ? 0 : (data[0] >> 1) % answer.size();
    const std::string whole = readAll({answer}, headRequest);
    FUZZ_CHECK(readAll({answer.substr(0, cut), answer.substr(cut)}, headRequest) == whole);
    if (answer.size() <= 512) {
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < answer.size(); ++i) bytes.push_back(answer.substr(i, 1));
        FUZZ_CHECK(readAll(bytes, headRequest) == whole);
    }
    return 0;
}
