#pragma once
// Wall-clock time behind an interface, so tests move time instead of waiting for it.
// Thread-safe: any thread may read a clock.

#include <atomic>
#include <chrono>
#include <memory>

namespace verdaquin {

class Clock {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;

    /// The real system clock (shared instance).
    static std::shared_ptr<const Clock> system();
};

/// A clock that stands still until a test sets or advances it.
class ManualClock final : public Clock {
public:
    explicit ManualClock(TimePoint start = std::chrono::system_clock::now());
    TimePoint now() const override;
    void set(TimePoint t);
    void advance(std::chrono::system_clock::duration d);

private:
    std::atomic<std::chrono::system_clock::rep> ticks_;
};

} // namespace verdaquin
