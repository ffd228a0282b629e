#include "VerdaquinCore/InterceptEngine/ParsedRequest.hpp"

#include "VerdaquinCore/Support/Url.hpp"

namespace verdaquin {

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
        if (asciiEqualsIgnoringCase(name, "upgrade") && asciiEqualsIgnoringCase(value, "websocket")) {
            return true;
        }
    }
    return false;
}

} // namespace verdaquin
