// The words of the stop's log lines: how long it waits, and which connections it cut.

#include <gtest/gtest.h>

#include "extension/GracefulStop.hpp"

using namespace verdaquin;
using namespace std::chrono_literals;

TEST(GracefulStopTest, NamesEachHostOnceWithItsCount) {
    struct Case {
        std::vector<std::string> hosts;
        std::string expected;
    };
    const Case cases[] = {
        {{"api.anthropic.com"}, "api.anthropic.com"},
        {{"api.anthropic.com", "chatgpt.com"}, "api.anthropic.com, chatgpt.com"},
        {{"(no host yet)", "api.anthropic.com", "api.anthropic.com", "api.anthropic.com", "chatgpt.com"},
         "(no host yet), api.anthropic.com (3), chatgpt.com"},
        {{"a.example", "b.example", "b.example"}, "a.example, b.example (2)"},
    };
    for (const auto& c : cases) EXPECT_EQ(GracefulStop::hostList(c.hosts), c.expected);
}

TEST(GracefulStopTest, GivesLimitsInSecondsWithoutNeedlessDecimals) {
    EXPECT_EQ(GracefulStop::seconds(30s), "30 s");
    EXPECT_EQ(GracefulStop::seconds(1500ms), "1.5 s");
    EXPECT_EQ(GracefulStop::seconds(250ms), "0.25 s");
}
