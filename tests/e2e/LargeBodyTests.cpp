// Large request bodies through the built proxy: several clients uploading at once get every byte
// to the origin while the proxy's own memory stays flat (the bodies wait on disk, not in memory).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "tests/e2e/ProxyFixture.hpp"
#include "tests/support/Sha256.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kHost = "api.anthropic.com";

// Bytes that differ from one client to the next, made as fast as they are sent.
void fillBlock(std::uint64_t seed, std::uint64_t blockIndex, std::string& block) {
    std::uint64_t state = seed * 0x9e3779b97f4a7c15ull + blockIndex;
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        state += 0x9e3779b97f4a7c15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        std::memcpy(block.data() + i, &z, 8);
    }
}

} // namespace

class LargeBodyTest : public ProxyFixture {};

TEST_F(LargeBodyTest, SeveralClientsUploadingAtOnceKeepTheProxyMemoryFlat) {
#ifdef VERDAQUIN_SANITIZED
    // The same story, sized for the sanitizer's pace.
    constexpr std::uint64_t kBodySize = 48ull << 20;
#else
    constexpr std::uint64_t kBodySize = 200ull << 20;
#endif
    constexpr int kClients = 4;

    TestHTTPServer origin(originCA.serverContext({kHost}), [](const RecordedRequest& r) {
        return Response::text(200, std::to_string(r.bodySize) + " " + r.bodySHA256);
    });
    origin.hashBodiesOnly(true);
    startProxy({origin.connectTo(kHost)});

    // One small upload first, so that the baseline includes what any request needs.
    {
        auto client = openTunnel(kHost);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send("POST /v1/warm HTTP/1.1\r\nHost: " + std::string(kHost) +
                                 "\r\nContent-Length: 4\r\n\r\nwarm"));
        auto response = client->readResponse(15s);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
    }
    const long baseline = proxy->residentKiB();
    ASSERT_GT(baseline, 0);

    std::atomic<int> finished{0};
    std::vector<std::string> sentDigests(kClients), answers(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            auto client = openTunnel(kHost);
            if (client) {
                const std::string head = "POST /v1/files HTTP/1.1\r\nHost: " + std::string(kHost) +
                                         "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                         std::to_string(kBodySize) + "\r\n\r\n";
                bool sent = client->send(head);
                Sha256 hash;
                std::string block(1 << 20, '\0');
                for (std::uint64_t offset = 0; sent && offset < kBodySize; offset += block.size()) {
                    block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), kBodySize - offset)));
                    fillBlock(static_cast<std::uint64_t>(i) + 1, offset >> 20, block);
                    hash.update(block);
                    sent = client->send(block, 60s);
                }
                sentDigests[i] = std::to_string(kBodySize) + " " + hash.hex();
                if (!sent) {
                    ADD_FAILURE() << "client " << i << " could not send its body";
                } else if (auto response = client->readResponse(120s); !response) {
                    ADD_FAILURE() << "client " << i << " got no answer";
                } else {
                    EXPECT_EQ(response->status, 200) << "client " << i;
                    answers[i] = response->body;
                }
            }
            ++finished;
        });
    }
    long peak = baseline;
    while (finished.load() < kClients) {
        std::this_thread::sleep_for(50ms);
        peak = std::max(peak, proxy->residentKiB());
    }
    for (auto& t : clients) t.join();

    for (int i = 0; i < kClients; ++i) EXPECT_EQ(answers[i], sentDigests[i]) << "client " << i << "'s body changed";
    const long growth = peak - baseline;
    std::printf("[ figures  ] %d bodies of %llu MiB at once: proxy resident %ld KiB before, peak growth %ld KiB\n",
                kClients, static_cast<unsigned long long>(kBodySize >> 20), baseline, growth);
#ifndef VERDAQUIN_SANITIZED
    // (Under AddressSanitizer freed buffers wait in its quarantine: only the release build
    // measures the bound; the bodies are still checked above.)
    constexpr long kAllowedGrowthKiB = 64 * 1024;
    EXPECT_LE(growth, kAllowedGrowthKiB) << "the proxy kept the bodies in memory";
#endif
}
