#include "VerdaquinCore/InterceptEngine/ParsedRequest.hpp"

#include "VerdaquinCore/Support/Url.hpp"

namespace verdaquin {

bool isWebSocketUpgrade(const HTTPHeaders& headers) {
    for (const auto& [name, value] : headers) {
        if (asciiEqualsIgnoringCase(name, "upgrade") && asciiEqualsIgnoringCase(value, "websocket")) {
            return true;
        }
    }
    return false;
}

} // namespace verdaquin
