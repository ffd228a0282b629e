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

/// First value of the header `name` (compared case-insensitively), if any.
std::optional<std::string> headerValue(const HTTPHeaders& headers, std::string_view name);

} // namespace verdaquin
