#pragma once
// The header vocabulary shared by the I/O-free parsers, the engine and the HTTP client: ordered
// (name, value) pairs whose names compare case-insensitively.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace verdaquin {

/// Ordered (name, value) pairs; names compare case-insensitively.
using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

/// An RFC 9110 token character: what header names and methods consist of.
constexpr bool isTokenCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

/// A non-empty run of token characters.
constexpr bool isToken(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (!isTokenCharacter(c)) return false;
    return true;
}

/// First value of the header `name` (compared case-insensitively), if any.
std::optional<std::string> headerValue(const HTTPHeaders& headers, std::string_view name);

} // namespace verdaquin
