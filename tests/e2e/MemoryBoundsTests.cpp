// Memory a burst of clients can make the proxy take: a leaf for every distinct host under a
// wildcard rule is kept only for the most recently used hosts, and the heap is handed back once
// the burst is over.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/e2e/ProxyFixture.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;

class MemoryBoundsTest : public ProxyFixture {};

TEST_F(MemoryBoundsTest, ManyDistinctHostsDoNotGrowTheProxyForGood) {
#ifdef VERDAQUIN_SANITIZED
    constexpr int kHosts = 3000; // the sanitizer's quarantine keeps freed memory anyway
#else
    constexpr int kHosts = 20000;
#endif
    constexpr int kThreads = 4;
    startProxy({}, {"--leaf-cache", "1000", "--trim-interval-ms", "200"});
    // Warm up: the first leaf, TLS tables, thread stacks.
    {
        ProxyClient client(static_cast<std::uint16_t>(proxyPort));
        ASSERT_EQ(client.connect("warm.openai.azure.com:443"), 200);
    }
    std::this_thread::sleep_for(500ms);
    const long baseline = proxy->residentKiB();
    ASSERT_GT(baseline, 0);

    // Each CONNECT to a covered host has the proxy issue (or find) that host's leaf before the
    // client says anything more; closing right after is enough.
    std::atomic<int> next{0}, refused{0};
    std::atomic<long> peak{baseline};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&] {
            for (int i = next++; i < kHosts; i = next++) {
                ProxyClient client(static_cast<std::uint16_t>(proxyPort));
                if (client.connect("h" + std::to_string(i) + ".openai.azure.com:443") != 200) ++refused;
                if (i % 250 == 0) {
                    const long now = proxy->residentKiB();
                    long seen = peak.load();
                    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                    }
                }
            }
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(refused.load(), 0);

    // A few trims later the proxy is back near its size before the burst.
    long after = 0;
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(250ms);
        after = proxy->residentKiB();
        if (after < baseline + 32 * 1024) break;
    }
    std::printf("resident: baseline %ld KiB, peak %ld KiB (+%ld), after %ld KiB (+%ld), %d hosts\n", baseline,
                peak.load(), peak.load() - baseline, after, after - baseline, kHosts);
#ifndef VERDAQUIN_SANITIZED
    // (Under AddressSanitizer freed memory waits in its quarantine: only the release build
    // measures the bound.)
    EXPECT_LT(peak.load() - baseline, 96 * 1024) << "grew by more than 96 MiB during the burst";
    EXPECT_LT(after - baseline, 32 * 1024) << "did not shrink back after the burst";
#endif

    // Still serving.
    ProxyClient client(static_cast<std::uint16_t>(proxyPort));
    EXPECT_EQ(client.connect("again.openai.azure.com:443"), 200);
}
