// EventLoopGroup's loops: each holds the log lines of a busy spell and writes them together.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "VerdaquinCore/InterceptEngine/EventLoopGroup.hpp"
#include "VerdaquinCore/Support/Log.hpp"
#include "tests/support/StderrWrites.hpp"

using namespace verdaquin;
using verdaquin::test::StderrWrites;

namespace {

// The event loops hold their lines over a few rounds of handlers: what a busy round logged must
// still go out, in order, when the loop has nothing more to do.
TEST(EventLoopGroupTest, AnEventLoopWritesWhatItHeldOnceItGoesIdle) {
    StderrWrites stderrWrites;
    EventLoopGroup loops(1);
    constexpr int kLines = 12;
    loops.runOnEachAndWait([&](std::size_t) {
        for (int i = 0; i < kLines; ++i) log::access().info("loop line {}", i);
    });
    std::string all;
    std::size_t writes = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (all.find("loop line " + std::to_string(kLines - 1)) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        for (const auto& write : stderrWrites.take()) {
            all += write;
            ++writes;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::size_t at = 0;
    for (int i = 0; i < kLines; ++i) {
        const std::size_t found = all.find("loop line " + std::to_string(i) + "\n", at);
        ASSERT_NE(found, std::string::npos) << "line " << i << " is missing or out of order";
        at = found;
    }
    EXPECT_LT(writes, static_cast<std::size_t>(kLines)) << "lines logged together share writes";
    loops.shutdown();
}

} // namespace
