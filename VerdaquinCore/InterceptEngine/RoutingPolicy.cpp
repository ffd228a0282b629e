#include "VerdaquinCore/InterceptEngine/RoutingPolicy.hpp"

namespace verdaquin {

RoutingVerdict routingVerdict(const RoutingAttempt& attempt, bool refreshesRules) {
    using V = RoutingVerdict;
    switch (attempt.kind) {
    case RoutingAttempt::Kind::failed:
        return {V::Action::failOpen, V::Counter::failOpen, V::Notice::fromError, V::LogLine::routingProxyError, false};
    case RoutingAttempt::Kind::failedAtOrigin:
        // The origin may have run the request: sending it again could run it twice.
        return {V::Action::badGateway, V::Counter::errors, V::Notice::none, V::LogLine::directError, false};
    case RoutingAttempt::Kind::answered:
        break;
    }
    if (attempt.route == UpstreamRoute::origin)
        // Signed out: the origin's answer, whatever its status, is the answer.
        return {V::Action::deliver, V::Counter::direct, V::Notice::none, V::LogLine::none, false};
    if (attempt.status == 421)
        return {V::Action::failOpen, V::Counter::failOpen, V::Notice::none, V::LogLine::routingProxyStatus, refreshesRules};
    if (attempt.status >= 500)
        return {V::Action::failOpen, V::Counter::failOpen, V::Notice::routerUnreachable, V::LogLine::routingProxyStatus, false};
    if (attempt.unauthenticated)
        return {V::Action::failOpen, V::Counter::failOpen, V::Notice::sessionExpired, V::LogLine::routingProxyUnauthenticated,
                false};
    return {V::Action::deliver, V::Counter::routed, V::Notice::routed, V::LogLine::none, false};
}

} // namespace verdaquin
