#pragma once
// JSON reading and writing with the system's conventions: strict typed reads (a missing required
// member or a wrongly typed value rejects the whole document), and writing with keys in ascending
// byte order, no spaces and "/" escaped as "\/".

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace verdaquin {

using Json = nlohmann::json;

/// A document that is not JSON, or not of the expected shape.
struct JSONDecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// Parses one JSON text; throws JSONDecodeError on malformed input.
Json parseJSON(std::string_view text);

/// Writes compact JSON: sorted keys (nlohmann's object is a std::map), no spaces, "\/".
/// Invalid UTF-8 inside strings is replaced rather than thrown on.
std::string writeJSON(const Json& value);

/// Strict member readers: each throws JSONDecodeError when the member is missing (for require*),
/// has another JSON type, or (for integers) is a float, a string or out of the int64 range.
/// The optional* forms treat an absent member and a null one alike.
namespace json {
const Json& requireObject(const Json& value, std::string_view what);
const Json& requireArray(const Json& object, const char* key);
std::string requireString(const Json& object, const char* key);
std::int64_t requireInteger(const Json& object, const char* key);
bool requireBool(const Json& object, const char* key);
std::optional<std::string> optionalString(const Json& object, const char* key);
std::optional<std::int64_t> optionalInteger(const Json& object, const char* key);
std::optional<bool> optionalBool(const Json& object, const char* key);
/// Reads an integer value (not a member); same rules as requireInteger.
std::int64_t integerValue(const Json& value, std::string_view what);
} // namespace json

} // namespace verdaquin
