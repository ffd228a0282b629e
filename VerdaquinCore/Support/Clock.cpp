#include "VerdaquinCore/Support/Clock.hpp"

namespace verdaquin {

namespace {
class SystemClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::system_clock::now(); }
};
} // namespace

std::shared_ptr<const Clock> Clock::system() {
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

ManualClock::ManualClock(TimePoint start) : ticks_(start.time_since_epoch().count()) {}

Clock::TimePoint ManualClock::now() const {
    return TimePoint(std::chrono::system_clock::duration(ticks_.load()));
}

void ManualClock::set(TimePoint t) { ticks_.store(t.time_since_epoch().count()); }

void ManualClock::advance(std::chrono::system_clock::duration d) { ticks_.fetch_add(d.count()); }

} // namespace verdaquin
