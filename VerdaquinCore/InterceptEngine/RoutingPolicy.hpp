#pragma once
// What dispatch does with the outcome of sending a routed request: deliver the answer, fail open
// to the origin, or give up; which counter rises, which notice is recorded, which line is logged
// and whether a rules refresh starts. A pure function of the outcome, so every row of the
// fail-open table is testable without sockets; dispatch performs what it answers.

#include "VerdaquinCore/Upstream/Upstreams.hpp"

namespace verdaquin {

/// How sending through the routing proxy (sendViaRoutingProxy) ended.
struct RoutingAttempt {
    enum class Kind {
        /// It threw before the origin could have seen the request (routing proxy unreachable,
        /// token refused or unobtainable, ...).
        failed,
        /// It sent the request to the origin itself (no session stored) and that failed.
        failedAtOrigin,
        /// An answer arrived; `route` says from which server.
        answered,
    };
    Kind kind = Kind::failed;
    UpstreamRoute route = UpstreamRoute::routingProxy;
    int status = 0;
    /// The answer carries the routing proxy's token-refusal marker.
    bool unauthenticated = false;
};

struct RoutingVerdict {
    enum class Action {
        /// The answer goes to the client.
        deliver,
        /// Drop the answer (if any) and send the request to the origin.
        failOpen,
        /// The request may have reached the origin already: answer 502 and close.
        badGateway,
    };
    enum class Counter { routed, direct, failOpen, errors };
    enum class Notice {
        none,
        /// Through recordRouted(): the routing notice clears.
        routed,
        /// Through recordRouteFailure(error).
        fromError,
        routerUnreachable,
        sessionExpired,
    };
    enum class LogLine {
        none,
        /// "routing proxy error for HOST: ERROR; failing open"
        routingProxyError,
        /// "routing proxy answered STATUS for HOST; failing open"
        routingProxyStatus,
        /// "routing proxy refused the token for HOST; failing open"
        routingProxyUnauthenticated,
        /// "direct error for HOST: ERROR"
        directError,
    };

    Action action = Action::deliver;
    Counter counter = Counter::routed;
    Notice notice = Notice::none;
    LogLine log = LogLine::none;
    /// Start one rules refresh (the routing proxy said 421 and rules refreshing is on).
    bool refreshRules = false;

    bool operator==(const RoutingVerdict&) const = default;
};

RoutingVerdict routingVerdict(const RoutingAttempt& attempt, bool refreshesRules);

} // namespace verdaquin
