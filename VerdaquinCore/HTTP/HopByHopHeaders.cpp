#include "VerdaquinCore/HTTP/HopByHopHeaders.hpp"

#include <string>
#include <utility>
#include <vector>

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

HTTPHeaders removingHopByHopHeaders(const HTTPHeaders& headers) { return removingHopByHopHeaders(HTTPHeaders(headers)); }

HTTPHeaders removingHopByHopHeaders(HTTPHeaders&& headers) {
    // Almost every message has no Connection header, or one naming only hop-by-hop tokens
    // ("close", "keep-alive"): the lists are copied (the filter moves headers about) only when
    // there are any, and looked through only then.
    std::vector<std::string> lists;
    for (const auto& [name, value] : headers)
        if (asciiEqualsIgnoringCase(name, "connection")) lists.push_back(value);
    std::erase_if(headers, [&](const HTTPHeaders::value_type& header) {
        if (isHopByHopHeader(header.first)) return true;
        for (const std::string& list : lists)
            if (listNames(list, header.first)) return true;
        return false;
    });
    return std::move(headers);
}

} // namespace verdaquin

namespace verdaquin {

std::optional<std::string> headerValue(const HTTPHeaders& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (asciiEqualsIgnoringCase(n, name)) return v;
    return std::nullopt;
}

} // namespace verdaquin
