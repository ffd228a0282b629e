#pragma once
// What a running process costs the machine, as the load tool reads it from outside: its CPU time
// from /proc, and the system calls of all its threads over a span of work, counted by strace
// attached to it. Used from the tool's main thread and its client loop; no state is shared.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace verdaquin::test {
class ChildProcess;
}

namespace verdaquin::load {

/// User plus system CPU seconds from the text of /proc/PID/stat; negative when it cannot be read.
double cpuSecondsFromStat(const std::string& statText);

/// User plus system CPU seconds `pid` has used so far, all its threads together; negative when
/// the process is gone.
double processCpuSeconds(pid_t pid);

struct SyscallCount {
    std::string name;
    std::uint64_t calls = 0;
};

/// The per-call table of a `strace -c` summary, busiest first.
struct SyscallSummary {
    std::vector<SyscallCount> counts;
    std::uint64_t totalCalls() const;
};

/// Parses the summary table `strace -c` writes (its "total" line left out); an empty summary
/// when the text holds no table.
SyscallSummary parseStraceSummary(const std::string& text);

/// `strace -c -f -p PID -o FILE` for a span of work: attach() returns once every thread of the
/// process is traced, stop() interrupts strace and reads the counts it wrote.
class SyscallTracer {
public:
    SyscallTracer(pid_t pid, std::filesystem::path summaryFile);
    ~SyscallTracer();
    SyscallTracer(const SyscallTracer&) = delete;
    SyscallTracer& operator=(const SyscallTracer&) = delete;

    /// Empty once attached, else why not (strace missing, tracing refused, too slow).
    std::string attach(std::chrono::milliseconds limit);
    /// Ends tracing; `problem` gets why there are no counts, if there are none.
    SyscallSummary stop(std::string& problem);

private:
    bool everyThreadTraced() const;

    pid_t pid_;
    std::filesystem::path summaryFile_;
    std::unique_ptr<test::ChildProcess> strace_;
};

} // namespace verdaquin::load
