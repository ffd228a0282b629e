#include "VerdaquinCore/Upstream/RoutingHeaders.hpp"

#include <string>

#include "VerdaquinCore/Support/Text.hpp"

namespace verdaquin::routingHeaders {

namespace {

// The routing proxy's wire names.
constexpr std::string_view marker = "X-Verdaquin-Fep";
constexpr std::string_view requestIdName = "X-Verdaquin-Request-Id";
constexpr std::string_view deviceName = "X-Verdaquin-Device";

} // namespace

HTTPHeaders forRequest(std::string_view requestId, std::string_view deviceToken) {
    HTTPHeaders headers;
    headers.emplace_back(marker, "1");
    headers.emplace_back(requestIdName, requestId);
    headers.emplace_back(deviceName, deviceToken);
    return headers;
}

HTTPHeaders forWebSocket(std::string_view requestId, std::string_view deviceToken) {
    HTTPHeaders headers;
    headers.emplace_back(marker, "1");
    headers.emplace_back(deviceName, deviceToken);
    headers.emplace_back(requestIdName, requestId);
    return headers;
}

bool isRoutingHeader(std::string_view name) {
    for (const std::string_view ours : {marker, requestIdName, deviceName})
        if (asciiEqualsIgnoringCase(name, ours)) return true;
    return false;
}

} // namespace verdaquin::routingHeaders
