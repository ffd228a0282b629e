#pragma once
// Allocation-free bits of HTTP/1.1 head reading shared by the load tool's client and origin:
// they run once per request on cores the proxy needs, so they look at the few headers that
// frame a message and nothing else.

#include <charconv>
#include <cstdint>
#include <string_view>

namespace verdaquin::load {

inline char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

/// `text` equals `lower` (given in lower case) ignoring ASCII case.
inline bool equalsLowercase(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (lowerASCII(text[i]) != lower[i]) return false;
    return true;
}

/// `text` contains `lower` (given in lower case) ignoring ASCII case.
inline bool containsLowercase(std::string_view text, std::string_view lower) {
    if (lower.size() > text.size()) return false;
    for (std::size_t i = 0; i + lower.size() <= text.size(); ++i)
        if (equalsLowercase(text.substr(i, lower.size()), lower)) return true;
    return false;
}

inline bool parseDecimal(std::string_view text, std::uint64_t& value) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

/// Calls `fn(name, value)` for each "name: value" line of `lines` (CRLF separated, the head
/// after its first line; a trailing empty line is fine). Values keep inner spaces.
template <typename Fn> void forEachHeader(std::string_view lines, Fn&& fn) {
    while (!lines.empty()) {
        const auto end = lines.find("\r\n");
        const std::string_view line = lines.substr(0, end);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            fn(line.substr(0, colon), value);
        }
        if (end == std::string_view::npos) break;
        lines.remove_prefix(end + 2);
    }
}

} // namespace verdaquin::load
