// Large request bodies through the built proxy: several clients uploading at once get every byte
// to the origin while the proxy's own memory stays flat (the bodies wait on disk, not in memory),
// and the disk all waiting bodies take together is bounded.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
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

class LargeBodyTest : public ProxyFixture {
protected:
    /// Opens a tunnel to `path` and sends a POST head declaring `declared` bytes, then the first
    /// `count` bytes of the body made from `seed`; `digest` gets "SIZE SHA256" of what was sent.
    /// Nothing (and a test failure) when the tunnel or the sending fails.
    std::unique_ptr<ProxyClient> upload(std::uint64_t seed, const std::string& path, std::uint64_t declared,
                                        std::uint64_t count, std::string& digest) {
        auto client = openTunnel(kHost);
        if (!client) return nullptr;
        bool sent = client->send("POST " + path + " HTTP/1.1\r\nHost: " + std::string(kHost) +
                                 "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(declared) + "\r\n\r\n");
        Sha256 hash;
        std::string block(1 << 20, '\0');
        for (std::uint64_t offset = 0; sent && offset < count; offset += block.size()) {
            block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), count - offset)));
            fillBlock(seed, offset >> 20, block);
            hash.update(block);
            sent = client->send(block, 60s);
        }
        digest = std::to_string(count) + " " + hash.hex();
        if (!sent) {
            ADD_FAILURE() << "could not send " << count << " bytes to " << path;
            return nullptr;
        }
        return client;
    }
};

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

namespace {

// Holds the origin's answers until the test lets them go.
class Gate {
public:
    void close() {
        std::lock_guard<std::mutex> guard(mutex_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void waitOpen(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
};

} // namespace

// Spooled bodies share one budget across the engine: uploads within it reach the origin whole,
// the one that would go past it is answered 503 while the stored ones complete, and every body's
// share comes back however it ends (answered, refused, abandoned midway, stalled), so the same
// uploads fit again afterwards.
TEST_F(LargeBodyTest, UploadsPastTheSpoolBudgetAreRefusedAndTheBudgetComesBack) {
    constexpr std::uint64_t kMemory = 1 << 20;
    constexpr std::uint64_t kBody = 3 << 20;
    constexpr std::uint64_t kBudget = 7 << 20; // two such bodies, not three
    Gate gate;
    TestHTTPServer origin(originCA.serverContext({kHost}), [&](const RecordedRequest& r) {
        if (r.target == "/v1/held") gate.waitOpen(60s);
        return Response::text(200, std::to_string(r.bodySize) + " " + r.bodySHA256);
    });
    origin.hashBodiesOnly(true);
    startProxy({origin.connectTo(kHost)}, {"--body-memory-bytes", std::to_string(kMemory), "--spool-budget-bytes",
                                           std::to_string(kBudget), "--body-stall-timeout-ms", "1000"});

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round == 1) {
            // Two bodies that end without reaching the origin: one abandoned midway, one stalled.
            std::string ignored;
            auto abandoned = upload(10, "/v1/abandoned", kBody, kBody / 2, ignored);
            auto stalled = upload(11, "/v1/stalled", kBody, kBody / 2, ignored);
            ASSERT_TRUE(abandoned && stalled);
            abandoned->close();
            auto timeout = stalled->readResponse(10s);
            ASSERT_TRUE(timeout);
            EXPECT_EQ(timeout->status, 408);
        }
        gate.close();
        const std::size_t before = origin.requestCount();
        std::string digests[2];
        std::unique_ptr<ProxyClient> held[2];
        for (int i = 0; i < 2; ++i) {
            held[i] = upload(static_cast<std::uint64_t>(round * 2 + i), "/v1/held", kBody, kBody, digests[i]);
            ASSERT_TRUE(held[i]);
            // Stored, sent on, and waiting at the origin for its answer.
            ASSERT_TRUE(origin.waitForRequests(before + i + 1, 20s)) << "upload " << i << " did not reach the origin";
        }
        std::string refusedDigest;
        auto refused = upload(static_cast<std::uint64_t>(100 + round), "/v1/refused", kBody, kBody, refusedDigest);
        ASSERT_TRUE(refused);
        auto refusal = refused->readResponse(20s);
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->status, 503);
        EXPECT_TRUE(refused->waitForClose(5s));

        gate.open();
        for (int i = 0; i < 2; ++i) {
            auto answer = held[i]->readResponse(20s);
            ASSERT_TRUE(answer) << "upload " << i;
            EXPECT_EQ(answer->status, 200) << "upload " << i;
            EXPECT_EQ(answer->body, digests[i]) << "upload " << i << "'s body changed";
        }
        EXPECT_EQ(origin.requestCount(), before + 2) << "the refused upload reached the origin";
    }
}
