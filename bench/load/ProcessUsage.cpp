#include "bench/load/ProcessUsage.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "tests/support/ChildProcess.hpp"

namespace verdaquin::load {

namespace {

std::string readWhole(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The TracerPid of one thread's status file; -1 when unreadable (the thread has just ended).
long tracerOf(const std::filesystem::path& status) {
    const std::string text = readWhole(status);
    const auto at = text.find("\nTracerPid:");
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + 11, nullptr, 10);
}

bool isDashes(const std::string& line) {
    return !line.empty() && line.find_first_not_of("- ") == std::string::npos;
}

} // namespace

double cpuSecondsFromStat(const std::string& statText) {
    // The command name may hold spaces and parentheses; the fields after it start past the last ')'.
    const auto nameEnd = statText.rfind(')');
    if (nameEnd == std::string::npos) return -1;
    std::istringstream fields(statText.substr(nameEnd + 1));
    // Fields 3 (state) to 13 come before utime (14) and stime (15).
    std::string skipped;
    for (int field = 3; field <= 13; ++field)
        if (!(fields >> skipped)) return -1;
    unsigned long long userTicks = 0, systemTicks = 0;
    if (!(fields >> userTicks >> systemTicks)) return -1;
    return static_cast<double>(userTicks + systemTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double processCpuSeconds(pid_t pid) {
    const std::string text = readWhole("/proc/" + std::to_string(pid) + "/stat");
    return text.empty() ? -1 : cpuSecondsFromStat(text);
}

std::uint64_t SyscallSummary::totalCalls() const {
    std::uint64_t total = 0;
    for (const auto& count : counts) total += count.calls;
    return total;
}

SyscallSummary parseStraceSummary(const std::string& text) {
    // Columns are right-aligned under their headings, and a column may be blank (errors), so the
    // calls are read at the place of the "calls" heading rather than by counting words.
    SyscallSummary summary;
    std::istringstream lines(text);
    std::string line;
    std::size_t callsEnd = std::string::npos;
    int rulesSeen = 0;
    while (std::getline(lines, line)) {
        if (line.find("calls") != std::string::npos && line.find("syscall") != std::string::npos) {
            callsEnd = line.find("calls") + 5;
            rulesSeen = 0;
            continue;
        }
        if (callsEnd == std::string::npos) continue;
        if (isDashes(line)) {
            ++rulesSeen;
            continue;
        }
        if (rulesSeen != 1 || line.size() <= callsEnd) continue;
        const auto nameStart = line.find_last_of(' ') + 1;
        const auto callsStart = line.find_last_of(' ', callsEnd - 1) + 1;
        const std::string name = line.substr(nameStart);
        if (name.empty() || name == "total" || callsStart >= callsEnd) continue;
        summary.counts.push_back({name, std::strtoull(line.c_str() + callsStart, nullptr, 10)});
    }
    std::stable_sort(summary.counts.begin(), summary.counts.end(),
                     [](const SyscallCount& a, const SyscallCount& b) { return a.calls > b.calls; });
    return summary;
}

SyscallTracer::SyscallTracer(pid_t pid, std::filesystem::path summaryFile)
    : pid_(pid), summaryFile_(std::move(summaryFile)) {}

SyscallTracer::~SyscallTracer() = default;

bool SyscallTracer::everyThreadTraced() const {
    std::error_code error;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error)) {
        const long tracer = tracerOf(task.path() / "status");
        if (tracer >= 0 && tracer != strace_->pid()) return false;
        any = any || tracer >= 0;
    }
    return any && !error;
}

std::string SyscallTracer::attach(std::chrono::milliseconds limit) {
    std::error_code ignored;
    std::filesystem::remove(summaryFile_, ignored);
    strace_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        "strace", "-c", "-f", "-p", std::to_string(pid_), "-o", summaryFile_.string()});
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!everyThreadTraced()) {
        if (strace_->wait(std::chrono::milliseconds(10)) != -1 || std::chrono::steady_clock::now() > deadline) {
            const std::string output = strace_->output();
            strace_.reset();
            return "strace did not attach to process " + std::to_string(pid_) + ": " + output;
        }
    }
    // A thread counts as traced as soon as strace has seized it, a moment before strace stops
    // it and resumes it to report its calls: give it that moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return {};
}

SyscallSummary SyscallTracer::stop(std::string& problem) {
    if (!strace_) {
        problem = "strace is not attached";
        return {};
    }
    strace_->signal(SIGINT);
    const int code = strace_->wait(std::chrono::seconds(30));
    const std::string output = strace_->output();
    strace_.reset();
    SyscallSummary summary = parseStraceSummary(readWhole(summaryFile_));
    if (summary.counts.empty())
        problem = "strace exited with " + std::to_string(code) + " and counted nothing: " + output;
    return summary;
}

} // namespace verdaquin::load
