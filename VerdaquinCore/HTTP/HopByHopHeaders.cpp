#include "VerdaquinCore/HTTP/HopByHopHeaders.hpp"

#include "VerdaquinCore/Support/Url.hpp"

namespace verdaquin {

const std::array<std::string_view, 11>& hopByHopHeaders() {
    static constexpr std::array<std::string_view, 11> names = {
        "connection", "keep-alive", "proxy-connection", "proxy-authenticate", "proxy-authorization",
        "te",         "trailer",    "trailers",         "transfer-encoding",  "upgrade",
        "expect"};
    return names;
}

bool isHopByHopHeader(std::string_view name) {
    for (std::string_view hop : hopByHopHeaders())
        if (asciiEqualsIgnoringCase(name, hop)) return true;
    return false;
}

namespace {

// Whether `name` is one of the comma-separated tokens of `list`.
bool listNames(std::string_view list, std::string_view name) {
    bool found = false;
    forEachListToken(list, [&](std::string_view token) { found = found || asciiEqualsIgnoringCase(token, name); });
    return found;
}

} // namespace

HTTPHeaders removingHopByHopHeaders(const HTTPHeaders& headers) {
    // Almost every message has no Connection header, or one naming only hop-by-hop tokens
    // ("close", "keep-alive"): collect the lists once, look names up only when there are any.
    std::vector<std::string_view> lists;
    for (const auto& [name, value] : headers)
        if (asciiEqualsIgnoringCase(name, "connection")) lists.push_back(value);
    HTTPHeaders kept;
    kept.reserve(headers.size());
    for (const auto& header : headers) {
        if (isHopByHopHeader(header.first)) continue;
        bool nominated = false;
        for (std::string_view list : lists)
            if (listNames(list, header.first)) {
                nominated = true;
                break;
            }
        if (!nominated) kept.push_back(header);
    }
    return kept;
}

} // namespace verdaquin

namespace verdaquin {

std::optional<std::string> headerValue(const HTTPHeaders& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (asciiEqualsIgnoringCase(n, name)) return v;
    return std::nullopt;
}

} // namespace verdaquin
