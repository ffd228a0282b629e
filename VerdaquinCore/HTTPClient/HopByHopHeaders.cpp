#include "VerdaquinCore/HTTPClient/HopByHopHeaders.hpp"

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

} // namespace verdaquin
