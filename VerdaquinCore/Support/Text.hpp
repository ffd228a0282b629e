#pragma once
// The text helpers every parser and header check shares: trimming, ASCII case handling and the
// tokens of comma-separated list headers. Pure functions; any thread.

#include <string>
#include <string_view>

namespace verdaquin {

/// `text` without the characters of `space` at either end (by default: space, tab, CR, LF).
std::string_view trimmed(std::string_view text, std::string_view space = " \t\r\n");

/// ASCII lower-casing (host names reach the system in ASCII form).
std::string asciiLowercase(std::string_view text);

/// Whether `a` and `b` are equal when ASCII letters are compared without case (header names and
/// tokens, methods). Allocates nothing.
bool asciiEqualsIgnoringCase(std::string_view a, std::string_view b);

/// Calls `visit(token)` for each non-empty token of a comma-separated list header value
/// ("Keep-Alive, Upgrade"), spaces and tabs around it trimmed.
template <typename Visit>
void forEachListToken(std::string_view value, Visit visit) {
    while (!value.empty()) {
        const std::size_t comma = std::min(value.find(','), value.size());
        const std::string_view token = trimmed(value.substr(0, comma), " \t");
        if (!token.empty()) visit(token);
        value.remove_prefix(std::min(comma + 1, value.size()));
    }
}

} // namespace verdaquin
