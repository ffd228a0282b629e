// The fail-open table: every outcome of a routed send and what dispatch does with it.

#include <gtest/gtest.h>

#include "VerdaquinCore/InterceptEngine/RoutingPolicy.hpp"

using namespace verdaquin;

namespace {

using V = RoutingVerdict;
using A = RoutingAttempt;

A answered(int status, UpstreamRoute route = UpstreamRoute::routingProxy, bool unauthenticated = false) {
    return {A::Kind::answered, route, status, unauthenticated};
}

} // namespace

TEST(RoutingPolicy, EachOutcomeOfARoutedSend) {
    struct Case {
        const char* name;
        A attempt;
        bool refreshesRules;
        V verdict;
    };
    const Case cases[] = {
        {"routing proxy unreachable or token error", {A::Kind::failed}, true,
         {V::Action::failOpen, V::Counter::failOpen, V::Notice::fromError, V::LogLine::routingProxyError, false}},
        {"signed out, the origin failed: never resent", {A::Kind::failedAtOrigin}, true,
         {V::Action::badGateway, V::Counter::errors, V::Notice::none, V::LogLine::directError, false}},
        {"signed out, the origin answered 200", answered(200, UpstreamRoute::origin), true,
         {V::Action::deliver, V::Counter::direct, V::Notice::none, V::LogLine::none, false}},
        {"signed out, the origin answered 503: its answer stands", answered(503, UpstreamRoute::origin), true,
         {V::Action::deliver, V::Counter::direct, V::Notice::none, V::LogLine::none, false}},
        {"signed out, the origin answered 421", answered(421, UpstreamRoute::origin), true,
         {V::Action::deliver, V::Counter::direct, V::Notice::none, V::LogLine::none, false}},
        {"routed 200", answered(200), true,
         {V::Action::deliver, V::Counter::routed, V::Notice::routed, V::LogLine::none, false}},
        {"routed 404", answered(404), true,
         {V::Action::deliver, V::Counter::routed, V::Notice::routed, V::LogLine::none, false}},
        {"routed 401 without the marker", answered(401), true,
         {V::Action::deliver, V::Counter::routed, V::Notice::routed, V::LogLine::none, false}},
        {"routed 499", answered(499), true,
         {V::Action::deliver, V::Counter::routed, V::Notice::routed, V::LogLine::none, false}},
        {"routed 500", answered(500), true,
         {V::Action::failOpen, V::Counter::failOpen, V::Notice::routerUnreachable, V::LogLine::routingProxyStatus, false}},
        {"routed 599", answered(599), true,
         {V::Action::failOpen, V::Counter::failOpen, V::Notice::routerUnreachable, V::LogLine::routingProxyStatus, false}},
        {"routed 421, refreshing on", answered(421), true,
         {V::Action::failOpen, V::Counter::failOpen, V::Notice::none, V::LogLine::routingProxyStatus, true}},
        {"routed 421, refreshing off", answered(421), false,
         {V::Action::failOpen, V::Counter::failOpen, V::Notice::none, V::LogLine::routingProxyStatus, false}},
        {"token refused after the refresh", answered(401, UpstreamRoute::routingProxy, true), true,
         {V::Action::failOpen, V::Counter::failOpen, V::Notice::sessionExpired, V::LogLine::routingProxyUnauthenticated,
          false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const V got = routingVerdict(c.attempt, c.refreshesRules);
        EXPECT_EQ(got.action, c.verdict.action);
        EXPECT_EQ(got.counter, c.verdict.counter);
        EXPECT_EQ(got.notice, c.verdict.notice);
        EXPECT_EQ(got.log, c.verdict.log);
        EXPECT_EQ(got.refreshRules, c.verdict.refreshRules);
    }
}
