// The routing headers both transports add: names, values and order per path, and the name test
// the WebSocket path uses to keep a client's own copies out of the handshake.

#include <gtest/gtest.h>

#include <functional>

#include "VerdaquinCore/Upstream/RoutingHeaders.hpp"

using namespace verdaquin;

TEST(RoutingHeadersTest, EachPathCarriesMarkerTokenAndRequestIdInItsOrder) {
    struct Case {
        const char* path;
        std::function<HTTPHeaders(std::string_view, std::string_view)> build;
        HTTPHeaders expected;
    };
    const Case cases[] = {
        {"HTTP", routingHeaders::forRequest,
         {{"X-Verdaquin-Fep", "1"}, {"X-Verdaquin-Request-Id", "0123abcd"}, {"X-Verdaquin-Device", "token-9"}}},
        {"WebSocket", routingHeaders::forWebSocket,
         {{"X-Verdaquin-Fep", "1"}, {"X-Verdaquin-Device", "token-9"}, {"X-Verdaquin-Request-Id", "0123abcd"}}},
    };
    for (const auto& c : cases) {
        const HTTPHeaders built = c.build("0123abcd", "token-9");
        EXPECT_EQ(built, c.expected) << c.path;
        // Every header either path adds is one the name test knows, so a client's copy of it
        // is never forwarded beside ours.
        for (const auto& [name, value] : built) EXPECT_TRUE(routingHeaders::isRoutingHeader(name)) << name;
    }
}

TEST(RoutingHeadersTest, NameTestIgnoresCaseAndNothingElse) {
    struct Case {
        const char* name;
        bool routing;
    };
    const Case cases[] = {
        {"X-Verdaquin-Fep", true},          {"x-verdaquin-fep", true},
        {"X-VERDAQUIN-DEVICE", true},       {"x-verdaquin-request-id", true},
        {"X-Verdaquin-Error", false},       {"X-Verdaquin-Device-Id", false},
        {"X-Verdaquin-Devic", false},       {"Authorization", false},
        {"", false},                        {"X-Verdaquin-Request-Id ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(routingHeaders::isRoutingHeader(c.name), c.routing) << '"' << c.name << '"';
}
