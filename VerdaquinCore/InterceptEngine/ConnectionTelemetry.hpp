#pragma once
// Where connections report what happened: the engine's counters, the routing notice (routed,
// failed, signed out, ...) the status shows, and the clock notices are stamped with. The engine
// implements it over its counters and notice board; connection handlers reach it through their
// loop's LoopContext. Every member may be called from any engine loop at once.

#include <exception>

#include "VerdaquinCore/InterceptEngine/EngineStats.hpp"
#include "VerdaquinCore/Messaging/EngineNotice.hpp"
#include "VerdaquinCore/Support/Clock.hpp"

namespace verdaquin {

class ConnectionTelemetry {
public:
    virtual ~ConnectionTelemetry() = default;

    virtual EngineStats& stats() = 0;
    /// A request went through the routing proxy: counts it and clears the notice.
    virtual void recordRouted() = 0;
    /// A routed request failed with `error`: records the notice for it.
    virtual void recordRouteFailure(const std::exception_ptr& error) = 0;
    virtual void note(const EngineNotice& notice) = 0;
    virtual Clock::TimePoint now() const = 0;
};

} // namespace verdaquin
