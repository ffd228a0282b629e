#include "VerdaquinCore/InterceptEngine/ConnectHead.hpp"

#include "VerdaquinCore/Support/Url.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace verdaquin {
namespace {

constexpr std::string_view terminator = "\r\n\r\n";

// UTF-8 decoding that replaces each maximal invalid subpart with U+FFFD (the Unicode
// recommendation), so a target with stray bytes still yields the same host text every time.
// ASCII bytes are never swallowed by a replacement, which is why the request line may be cut
// at spaces and brackets before the pieces are decoded.
std::string decodeUTF8Lossy(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
        } else if (b == 0xE0) {
            length = 3;
            low = 0xA0;
        } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            length = 3;
        } else if (b == 0xED) {
            length = 3;
            high = 0x9F;
        } else if (b == 0xF0) {
            length = 4;
            low = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3) {
            length = 4;
        } else if (b == 0xF4) {
            length = 4;
            high = 0x8F;
        } else {
            out += replacement;
            ++i;
            continue;
        }
        std::size_t valid = 1;
        while (valid < length && i + valid < bytes.size()) {
            const auto c = static_cast<unsigned char>(bytes[i + valid]);
            const unsigned char lo = valid == 1 ? low : 0x80;
            const unsigned char hi = valid == 1 ? high : 0xBF;
            if (c < lo || c > hi) {
                break;
            }
            ++valid;
        }
        if (valid == length) {
            out.append(bytes.substr(i, length));
        } else {
            out += replacement;
        }
        i += valid;
    }
    return out;
}

// An optional sign, then decimal digits only. A number beyond the 64-bit range is not read as an
// integer at all (the same as text that is no number), so it falls back to port 443 rather than
// wrapping around to some other port.
std::optional<std::int64_t> readInteger(std::string_view text) {
    bool negative = false;
    std::size_t i = 0;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) {
        return std::nullopt;
    }
    const std::uint64_t limit = negative
        ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
        : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (limit - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    if (!negative) {
        return static_cast<std::int64_t>(value);
    }
    if (value == limit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return -static_cast<std::int64_t>(value);
}

std::int64_t portOrDefault(std::string_view text) {
    return readInteger(text).value_or(443);
}

// The head grammar: request line up to the first CR or LF, cut at runs of spaces, "CONNECT" in
// any case, then the target.
std::optional<ConnectTarget> readHead(std::string_view head) {
    const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
    std::string_view pieces[2];
    std::size_t count = 0;
    std::size_t pos = 0;
    while (count < 2 && pos < line.size()) {
        if (line[pos] == ' ') {
            ++pos;
            continue;
        }
        const std::size_t end = std::min(line.find(' ', pos), line.size());
        pieces[count++] = line.substr(pos, end - pos);
        pos = end;
    }
    if (count < 2 || !asciiEqualsIgnoringCase(pieces[0], "CONNECT")) {
        return std::nullopt;
    }
    const std::string_view target = pieces[1];
    ConnectTarget result;
    const std::size_t close = target.find(']');
    if (!target.empty() && target.front() == '[' && close != std::string_view::npos) {
        result.host = decodeUTF8Lossy(target.substr(1, close - 1));
        const std::size_t colon = target.find(':', close + 1);
        result.port = colon == std::string_view::npos ? 443 : portOrDefault(target.substr(colon + 1));
    } else if (const std::size_t colon = target.rfind(':'); colon != std::string_view::npos) {
        result.host = decodeUTF8Lossy(target.substr(0, colon));
        result.port = portOrDefault(target.substr(colon + 1));
    } else {
        result.host = decodeUTF8Lossy(target);
        result.port = 443;
    }
    return result;
}

} // namespace

std::optional<ConnectTarget> ConnectHead::parse(std::string_view bytes) {
    const std::size_t end = bytes.find(terminator);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    auto target = readHead(bytes.substr(0, end));
    if (target) {
        target->leftover = std::string(bytes.substr(end + terminator.size()));
    }
    return target;
}

bool ConnectHead::firstLineRefused(std::string_view bytes) {
    const std::size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
        return false;
    }
    std::string_view line = bytes.substr(0, lf);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    // Only ASCII letters are compared, and no other character upper-cases into "CONNECT ", so an
    // ASCII comparison of the raw bytes gives the same answer as decoding and upper-casing.
    constexpr std::string_view word = "CONNECT ";
    return line.size() < word.size() || !asciiEqualsIgnoringCase(line.substr(0, word.size()), word);
}

ConnectHead::Outcome ConnectHead::feed(std::string_view bytes) {
    if (verdict_) {
        return {*verdict_, std::nullopt};
    }
    if (bytes.size() > maxBytes - acc_.size()) {
        return finish(Status::tooLarge);
    }
    const std::size_t before = acc_.size();
    acc_.append(bytes);

    // Only the new bytes (and the three before them) can complete a terminator or a first line,
    // so a client trickling its head byte by byte costs linear, not quadratic, time.
    if (!invalidHeadSeen_) {
        const std::size_t end = acc_.find(terminator, before >= 3 ? before - 3 : 0);
        if (end != std::string::npos) {
            if (auto target = readHead(std::string_view(acc_).substr(0, end))) {
                target->leftover = acc_.substr(end + terminator.size());
                Outcome outcome = finish(Status::complete);
                outcome.target = std::move(target);
                return outcome;
            }
            invalidHeadSeen_ = true;
        }
    }
    if (!firstLineAccepted_ && acc_.find('\n', before) != std::string::npos) {
        if (firstLineRefused(acc_)) {
            return finish(Status::notConnect);
        }
        firstLineAccepted_ = true;
    }
    return {Status::needMore, std::nullopt};
}

ConnectHead::Outcome ConnectHead::finish(Status status) {
    verdict_ = status;
    // The bytes are no longer needed once a verdict is given; leftovers are copied out first.
    std::string().swap(acc_);
    return {status, std::nullopt};
}

} // namespace verdaquin
