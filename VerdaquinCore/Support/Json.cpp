#include "VerdaquinCore/Support/Json.hpp"

#include <limits>

namespace verdaquin {

Json parseJSON(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        throw JSONDecodeError(std::string("not JSON: ") + e.what());
    }
}

std::string writeJSON(const Json& value) {
    const std::string compact = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    // Outside strings compact JSON has no "/", so every "/" here is inside a string or key.
    std::string out;
    out.reserve(compact.size() + 8);
    for (char c : compact) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

namespace json {
namespace {
[[noreturn]] void fail(std::string_view key, std::string_view problem) {
    throw JSONDecodeError(std::string(problem) + " \"" + std::string(key) + "\"");
}

const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) throw JSONDecodeError("expected an object");
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const Json& required(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v) fail(key, "missing");
    return *v;
}
} // namespace

const Json& requireObject(const Json& value, std::string_view what) {
    if (!value.is_object()) fail(what, "expected an object for");
    return value;
}

const Json& requireArray(const Json& object, const char* key) {
    const Json& v = required(object, key);
    if (!v.is_array()) fail(key, "expected an array for");
    return v;
}

std::string requireString(const Json& object, const char* key) {
    const Json& v = required(object, key);
    if (!v.is_string()) fail(key, "expected a string for");
    return v.get<std::string>();
}

std::int64_t integerValue(const Json& v, std::string_view what) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
        fail(what, "integer out of range for");
    }
    fail(what, "expected an integer for");
}

std::int64_t requireInteger(const Json& object, const char* key) {
    return integerValue(required(object, key), key);
}

bool requireBool(const Json& object, const char* key) {
    const Json& v = required(object, key);
    if (!v.is_boolean()) fail(key, "expected a boolean for");
    return v.get<bool>();
}

std::optional<std::string> optionalString(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) fail(key, "expected a string for");
    return v->get<std::string>();
}

std::optional<std::int64_t> optionalInteger(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v || v->is_null()) return std::nullopt;
    return integerValue(*v, key);
}

std::optional<bool> optionalBool(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_boolean()) fail(key, "expected a boolean for");
    return v->get<bool>();
}
} // namespace json

} // namespace verdaquin
