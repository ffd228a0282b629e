#include "VerdaquinCore/Account/WalletSnapshot.hpp"

#include "VerdaquinCore/Support/Json.hpp"

#include <cmath>

namespace verdaquin {

namespace {

using namespace std::chrono;

[[noreturn]] void badDate() {
    throw JSONDecodeError("bad date");
}

// SystemTime counts nanoseconds in 64 bits: about 292 years either side of 1970.
constexpr double maxEpochSeconds = 9.0e9;

SystemTime fromEpochSeconds(double seconds) {
    if (!std::isfinite(seconds) || std::fabs(seconds) > maxEpochSeconds) badDate();
    // Whole seconds and the fraction apart: a double holds a nanosecond count since 1970 only to
    // about a microsecond.
    const double whole = std::floor(seconds);
    const auto fraction = nanoseconds{std::llround((seconds - whole) * 1e9)};
    return SystemTime{duration_cast<system_clock::duration>(
        std::chrono::seconds{static_cast<long long>(whole)} + fraction)};
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// "YYYY-MM-DDTHH:MM:SS.fff<zone>": the whole-second text and zone go through the common parser,
// the fraction is added back.
std::optional<SystemTime> parseWithFraction(std::string_view text) {
    constexpr std::size_t dot = 19;
    if (text.size() <= dot + 1 || text[dot] != '.') return std::nullopt;
    std::size_t end = dot + 1;
    while (end < text.size() && isDigit(text[end]))
        ++end;
    if (end == dot + 1) return std::nullopt;
    std::string whole(text.substr(0, dot));
    whole += text.substr(end);
    auto base = parseISO8601(whole);
    if (!base) return std::nullopt;
    nanoseconds fraction{0};
    long long scale = 100000000;
    for (std::size_t i = dot + 1; i < end && scale > 0; ++i, scale /= 10)
        fraction += nanoseconds{(text[i] - '0') * scale};
    return *base + duration_cast<system_clock::duration>(fraction);
}

std::optional<SystemTime> optionalTime(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (it->is_number()) return fromEpochSeconds(it->get<double>());
    if (it->is_string()) {
        const std::string text = it->get<std::string>();
        if (auto t = parseWithFraction(text)) return t;
        if (auto t = parseISO8601(text)) return t;
    }
    badDate();
}

} // namespace

WalletSnapshot WalletSnapshot::decodeJSON(std::string_view text) {
    const Json doc = parseJSON(text);
    json::requireObject(doc, "wallet");
    return WalletSnapshot{json::requireString(doc, "currency"),
                          json::optionalInteger(doc, "limitMinor"),
                          json::optionalInteger(doc, "spentMinor"),
                          json::optionalInteger(doc, "remainingMinor"),
                          json::optionalInteger(doc, "savedMinor"),
                          optionalTime(doc, "periodStart"),
                          optionalTime(doc, "periodEnd")};
}

std::string WalletSnapshot::encodeJSON() const {
    Json doc = Json::object();
    doc["currency"] = currency;
    if (limitMinor) doc["limitMinor"] = *limitMinor;
    if (spentMinor) doc["spentMinor"] = *spentMinor;
    if (remainingMinor) doc["remainingMinor"] = *remainingMinor;
    if (savedMinor) doc["savedMinor"] = *savedMinor;
    if (periodStart) doc["periodStart"] = formatISO8601(*periodStart);
    if (periodEnd) doc["periodEnd"] = formatISO8601(*periodEnd);
    return writeJSON(doc);
}

} // namespace verdaquin
