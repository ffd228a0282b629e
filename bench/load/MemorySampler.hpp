#pragma once
// MemorySampler: reads a process's resident set size (VmRSS in /proc/PID/status) every period
// on its own thread and keeps the largest value seen, so short peaks between the load tool's
// phases are not missed.

#include <condition_variable>
#include <mutex>
#include <sys/types.h>
#include <thread>

namespace verdaquin::load {

class MemorySampler {
public:
    MemorySampler(pid_t pid, std::chrono::milliseconds period);
    /// Stops sampling.
    ~MemorySampler();
    MemorySampler(const MemorySampler&) = delete;
    MemorySampler& operator=(const MemorySampler&) = delete;

    /// Resident KiB now (read on the spot), 0 when the process is gone.
    long currentKiB() const;
    /// The largest resident KiB seen so far.
    long peakKiB() const;

    /// VmRSS of `pid` in KiB, 0 when unknown.
    static long residentKiB(pid_t pid);

private:
    void run();

    const pid_t pid_;
    const std::chrono::milliseconds period_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    mutable long peak_ = 0;
    std::thread thread_;
};

} // namespace verdaquin::load
