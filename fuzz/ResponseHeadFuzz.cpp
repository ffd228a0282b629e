// Fuzzes ResponseHeadCheck over heads read line by line as the HTTP client reads them: a head it
// lets through carries nothing a client could read two ways (no line break, NUL or bad name, at
// most one Content-Length and that a number, Transfer-Encoding only as chunked alone and never
// beside a length), and the words of a refusal are one clean line, fit for a log.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.hpp"
#include "fuzz/FuzzTargets.hpp"
#include "VerdaquinCore/HTTPClient/ResponseHeadCheck.hpp"
#include "VerdaquinCore/Support/Text.hpp"

using namespace verdaquin;

namespace {

bool clean(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

void checkSound(const ResponseHeadVerdict& verdict, int status) {
    FUZZ_CHECK(verdict.words.empty());
    FUZZ_CHECK(status >= 100 && status <= 599 && status != 101);
    int lengths = 0, codings = 0;
    for (const auto& [name, value] : verdict.headers) {
        FUZZ_CHECK(!name.empty() && clean(name) && name.find_first_of(" \t:") == std::string::npos);
        FUZZ_CHECK(clean(value));
        if (asciiEqualsIgnoringCase(name, "content-length")) {
            ++lengths;
            FUZZ_CHECK(!value.empty() && value.find_first_not_of("0123456789") == std::string::npos);
        }
        if (asciiEqualsIgnoringCase(name, "transfer-encoding")) {
            ++codings;
            FUZZ_CHECK(asciiEqualsIgnoringCase(trimmed(value, " \t"), "chunked"));
        }
    }
    FUZZ_CHECK(lengths <= 1 && codings <= 1 && lengths + codings <= 1);
}

} // namespace

int verdaquin::fuzz::responseHead(const std::uint8_t* data, std::size_t size) {
    // The first two bytes are the status; the rest are header lines, each ended by LF (a CR
    // before it goes with the line end, as the client strips it).
    if (size < 2) return 0;
    ReceivedResponseHead head;
    head.status = (data[0] << 8 | data[1]) % 1000;
    head.wireBytes = 17;
    std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        const std::size_t bytes = end == std::string_view::npos ? line.size() : end + 1;
        rest.remove_prefix(bytes);
        if (line.ends_with('\r')) line.remove_suffix(1);
        ResponseHeadCheck::addLine(head, line, bytes);
    }
    const int status = head.status;
    const ResponseHeadVerdict verdict = ResponseHeadCheck::check(std::move(head), false, {.maxBytes = 4096, .maxFields = 64});
    if (verdict.sound()) {
        checkSound(verdict, status);
    } else {
        FUZZ_CHECK(!verdict.words.empty() && clean(verdict.words) && verdict.words.size() < 200);
        FUZZ_CHECK(verdict.headers.empty());
    }
    return 0;
}
