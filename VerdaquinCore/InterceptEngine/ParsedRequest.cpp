#include "VerdaquinCore/InterceptEngine/ParsedRequest.hpp"

#include "VerdaquinCore/Support/Url.hpp"

namespace verdaquin {

const std::set<std::string, std::less<>>& hopByHopHeaders() {
    static const std::set<std::string, std::less<>> names{
        "connection", "keep-alive", "proxy-connection", "proxy-authenticate", "proxy-authorization",
        "te", "trailer", "trailers", "transfer-encoding", "upgrade", "expect",
    };
    return names;
}

bool isHopByHopHeader(std::string_view name) {
    return hopByHopHeaders().contains(asciiLowercase(name));
}

HTTPHeaders removingHopByHopHeaders(const HTTPHeaders& headers) {
    HTTPHeaders kept;
    kept.reserve(headers.size());
    for (const auto& header : headers) {
        if (!isHopByHopHeader(header.first)) {
            kept.push_back(header);
        }
    }
    return kept;
}

bool isWebSocketUpgrade(const HTTPHeaders& headers) {
    for (const auto& [name, value] : headers) {
        if (asciiLowercase(name) == "upgrade" && asciiLowercase(value) == "websocket") {
            return true;
        }
    }
    return false;
}

} // namespace verdaquin
