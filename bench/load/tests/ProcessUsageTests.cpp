// The load tool's readings of another process: CPU time from /proc and system calls counted by
// strace, against hand-written inputs and against real processes.

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "bench/load/ProcessUsage.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/TempDir.hpp"

using namespace verdaquin;
using namespace verdaquin::load;

namespace {

// The shape strace 6 writes with -c: right-aligned columns, errors blank when there were none.
const char* const kStraceSummary =
    "% time     seconds  usecs/call     calls    errors syscall\n"
    "------ ----------- ----------- --------- --------- ----------------\n"
    " 41.07    0.010234           1      8012           sendmsg\n"
    " 30.00    0.007475           0     12001       311 recvmsg\n"
    " 20.00    0.004983          12       400           epoll_wait\n"
    "  8.93    0.002225        2225         1         1 restart_syscall\n"
    "------ ----------- ----------- --------- --------- ----------------\n"
    "100.00    0.024917           1     20414       312 total\n";

struct SummaryCase {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::uint64_t>> expected;
};

TEST(StraceSummaryTest, ReadsCallsPerSystemCallBusiestFirst) {
    const SummaryCase cases[] = {
        {"full table", kStraceSummary,
         {{"recvmsg", 12001}, {"sendmsg", 8012}, {"epoll_wait", 400}, {"restart_syscall", 1}}},
        {"strace's own messages around it",
         std::string("strace: Process 42 attached with 2 threads\n") + kStraceSummary +
             "strace: Process 42 detached\n",
         {{"recvmsg", 12001}, {"sendmsg", 8012}, {"epoll_wait", 400}, {"restart_syscall", 1}}},
        {"no calls made", "% time     seconds  usecs/call     calls    errors syscall\n"
                          "------ ----------- ----------- --------- --------- ----------------\n"
                          "------ ----------- ----------- --------- --------- ----------------\n"
                          "100.00    0.000000           0         0           total\n",
         {}},
        {"no table at all", "strace: attach: ptrace(PTRACE_SEIZE, 42): Operation not permitted\n", {}},
    };
    for (const auto& c : cases) {
        const SyscallSummary summary = parseStraceSummary(c.text);
        std::vector<std::pair<std::string, std::uint64_t>> got;
        for (const auto& count : summary.counts) got.emplace_back(count.name, count.calls);
        EXPECT_EQ(got, c.expected) << c.name;
    }
    EXPECT_EQ(parseStraceSummary(kStraceSummary).totalCalls(), 20414u);
}

TEST(ProcessCpuTest, AddsUserAndSystemTicksAfterTheCommandName) {
    const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    const struct {
        const char* name;
        std::string stat;
        double seconds;
    } cases[] = {
        {"plain name", "713 (verdaquin) S 648 648 31923 0 -1 4194304 103 0 0 0 250 50 7 9 20 0 3 0", 300 * tick},
        {"name with spaces and parentheses", "713 (a) b (c) R 1 1 1 0 -1 0 0 0 0 0 4 6 0 0 20 0 1 0", 10 * tick},
        {"cut short", "713 (verdaquin) S 648 648 31923 0 -1 4194304 103 0 0 0 250", -1},
        {"no command name", "713 verdaquin S", -1},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(cpuSecondsFromStat(c.stat), c.seconds) << c.name;
}

TEST(ProcessCpuTest, CountsTheWorkOfEveryThread) {
    const double before = processCpuSeconds(::getpid());
    ASSERT_GE(before, 0);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> spins{0};
    std::thread worker([&] {
        while (!stop.load()) spins.fetch_add(1);
    });
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (processCpuSeconds(::getpid()) < before + 0.2 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.store(true);
    worker.join();
    EXPECT_GE(processCpuSeconds(::getpid()), before + 0.2);
    EXPECT_LT(processCpuSeconds(::getpid() + 4000000), 0);
}

TEST(SyscallTracerTest, CountsTheCallsMadeAfterAttaching) {
    test::TempDir directory;
    const auto go = directory.path() / "go";
    // Once started (Python's start-up makes getppid calls of its own), waits for the go-ahead,
    // then makes exactly 500 getppid calls.
    test::ChildProcess child({"python3", "-c",
                              "import os, sys, time\n"
                              "print('ready', flush=True)\n"
                              "while not os.path.exists(sys.argv[1]): time.sleep(0.005)\n"
                              "for _ in range(500): os.getppid()\n"
                              "print('done', flush=True)\n"
                              "time.sleep(60)\n",
                              go.string()});
    ASSERT_TRUE(child.waitForOutput("ready", std::chrono::seconds(20)));
    SyscallTracer tracer(child.pid(), directory.path() / "summary.txt");
    ASSERT_EQ(tracer.attach(std::chrono::seconds(10)), "");
    std::ofstream(go).put('\n');
    ASSERT_TRUE(child.waitForOutput("done", std::chrono::seconds(20)));
    std::string problem;
    const SyscallSummary summary = tracer.stop(problem);
    EXPECT_EQ(problem, "");
    std::uint64_t getppid = 0;
    for (const auto& count : summary.counts)
        if (count.name == "getppid") getppid = count.calls;
    EXPECT_EQ(getppid, 500u);
    EXPECT_GT(summary.totalCalls(), getppid);
}

TEST(SyscallTracerTest, SaysWhyWhenItCannotAttach) {
    test::TempDir directory;
    SyscallTracer tracer(4000000, directory.path() / "summary.txt");
    EXPECT_NE(tracer.attach(std::chrono::seconds(5)), "");
    std::string problem;
    EXPECT_TRUE(tracer.stop(problem).counts.empty());
    EXPECT_NE(problem, "");
}

} // namespace
