// Responses stream through the proxy: each piece reaches the client while the origin is still
// sending, and a client that stops reading pauses the upstream transfer instead of making the
// proxy buffer the response.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "tests/e2e/ProxyFixture.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kHost = "api.openai.com";

// A large body whose every byte is known from its offset: 1 MiB of mixed bytes, with the number
// of each MiB written into its first eight bytes, so lost, repeated or reordered pieces show.
class Pattern {
public:
    static constexpr std::size_t kBlock = 1 << 20;

    static const Pattern& shared() {
        static const Pattern instance;
        return instance;
    }

    void fill(std::uint64_t offset, char* out, std::size_t count) const {
        while (count > 0) {
            const std::uint64_t block = offset / kBlock;
            const std::size_t within = static_cast<std::size_t>(offset % kBlock);
            const std::size_t n = std::min(count, kBlock - within);
            std::memcpy(out, base_.data() + within, n);
            for (std::size_t i = within; i < 8 && i < within + n; ++i)
                out[i - within] = static_cast<char>((block >> (8 * i)) & 0xff);
            out += n;
            offset += n;
            count -= n;
        }
    }

    bool matches(std::uint64_t offset, std::string_view data) const {
        thread_local std::string expected;
        if (expected.size() < data.size()) expected.resize(data.size());
        fill(offset, expected.data(), data.size());
        return std::memcmp(expected.data(), data.data(), data.size()) == 0;
    }

private:
    Pattern() : base_(kBlock, '\0') {
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        for (std::size_t i = 0; i < kBlock; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            base_[i] = static_cast<char>(x & 0xff);
        }
    }
    std::string base_;
};

// The client's side of a lock-step exchange with the origin's handler.
struct Steps {
    std::mutex mutex;
    std::condition_variable changed;
    int received = 0;

    void markReceived(int count) {
        {
            std::lock_guard lock(mutex);
            received = count;
        }
        changed.notify_all();
    }
    bool waitReceived(int count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return received >= count; });
    }
};

} // namespace

class StreamingTest : public ProxyFixture {
protected:
    // User plus system time the proxy process has used so far.
    double proxyCPUSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(proxy->pid()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i == 14 || i == 15) ticks += std::stol(field);
        return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
};

// Server-sent events 200 ms apart: the origin sends each event only once the client holds the
// previous one, so a proxy that held the body back until its end would stall the exchange.
TEST_F(StreamingTest, ServerSentEventsReachTheClientOneByOneWhileTheOriginIsStillSending) {
    constexpr int kEvents = 5;
    Steps steps;
    std::atomic<int> eventsSentInTime{0};
    TestHTTPServer origin(originCA.serverContext({kHost}), [&](const RecordedRequest&, ResponseWriter& w) {
        if (!w.head(200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}})) return;
        for (int i = 0; i < kEvents; ++i) {
            if (i > 0) {
                if (!steps.waitReceived(i, 10s)) return; // the previous event never got through
                if (!w.sleep(200ms)) return;
            }
            if (!w.body("event: tick\ndata: " + std::to_string(i) + "\n\n")) return;
            ++eventsSentInTime;
        }
        w.end();
    });
    startProxy({origin.connectTo(kHost)});

    auto client = openTunnel(kHost);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send("GET /v1/stream HTTP/1.1\r\nHost: " + std::string(kHost) + "\r\nAccept: text/event-stream\r\n\r\n"));
    auto head = client->readUntil("\r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(head->find("Transfer-Encoding: chunked\r\n"), std::string::npos) << *head;
    EXPECT_NE(head->find("Content-Type: text/event-stream\r\n"), std::string::npos) << *head;

    // Each event travels as one chunk of the proxy's chunked answer.
    for (int i = 0; i < kEvents; ++i) {
        const std::string event = "event: tick\ndata: " + std::to_string(i) + "\n\n";
        auto sizeLine = client->readUntil("\r\n", 15s);
        ASSERT_TRUE(sizeLine) << "event " << i << " did not arrive";
        const std::size_t size = std::strtoull(sizeLine->c_str(), nullptr, 16);
        auto chunk = client->readExactly(size + 2, 5s);
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->substr(0, size), event);
        steps.markReceived(i + 1);
    }
    EXPECT_EQ(client->readUntil("\r\n\r\n", 5s), "0\r\n\r\n");
    EXPECT_EQ(eventsSentInTime.load(), kEvents);
}

// A client that stops reading a huge download: the proxy's memory stays flat while the origin
// is held back, and the whole body arrives intact once the client reads again.
TEST_F(StreamingTest, AStalledClientPausesTheUpstreamTransferAndThenGetsEveryByte) {
#ifdef VERDAQUIN_SANITIZED
    // The same story, sized for the sanitizer's pace; its allocator keeps freed blocks in
    // quarantine, so the bytes that pass through while the buffers fill count as growth too.
    constexpr std::uint64_t kTotal = 256ull << 20;
    constexpr long kAllowedGrowthKiB = 48 * 1024;
#else
    constexpr std::uint64_t kTotal = 1ull << 30;
    constexpr long kAllowedGrowthKiB = 8 * 1024;
#endif
    constexpr std::uint64_t kReadFirst = 1 << 20;
    std::atomic<std::uint64_t> originSent{0};
    TestHTTPServer origin(originCA.serverContext({kHost}), [&](const RecordedRequest&, ResponseWriter& w) {
        if (!w.head(200, {{"Content-Type", "application/octet-stream"}}, kTotal)) return;
        std::string block(256 * 1024, '\0');
        for (std::uint64_t offset = 0; offset < kTotal; offset += block.size()) {
            Pattern::shared().fill(offset, block.data(), block.size());
            if (!w.body(block)) return;
            originSent = offset + block.size();
        }
    });
    startProxy({origin.connectTo(kHost)});

    auto client = openTunnel(kHost);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send("GET /v1/files/big HTTP/1.1\r\nHost: " + std::string(kHost) + "\r\n\r\n"));
    auto head = client->readUntil("\r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_NE(head->find("Content-Length: " + std::to_string(kTotal) + "\r\n"), std::string::npos) << *head;

    std::uint64_t received = 0;
    bool intact = true;
    auto readUpTo = [&](std::uint64_t target) {
        std::string data;
        while (received < target) {
            data.clear();
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(target - received, 256 * 1024));
            if (client->readSome(data, 15s, want) != ProxyClient::ReadResult::data) return false;
            if (intact && !Pattern::shared().matches(received, data)) {
                intact = false;
                ADD_FAILURE() << "body differs from the origin's within bytes " << received << ".."
                              << received + data.size();
            }
            received += data.size();
        }
        return true;
    };
    ASSERT_TRUE(readUpTo(kReadFirst));

    // Stop reading for five seconds while the origin would send at full speed.
    const long residentBefore = proxy->residentKiB();
    ASSERT_GT(residentBefore, 0);
    long residentPeak = residentBefore;
    const auto pauseEnd = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < pauseEnd) {
        std::this_thread::sleep_for(100ms);
        residentPeak = std::max(residentPeak, proxy->residentKiB());
    }
    const std::uint64_t sentWhilePaused = originSent.load();
    const long growthKiB = residentPeak - residentBefore;
    std::printf("[ figures  ] proxy resident %ld KiB before the stall, peak growth %ld KiB; origin had sent "
                "%.1f MiB of %.0f MiB when the client resumed\n",
                residentBefore, growthKiB, static_cast<double>(sentWhilePaused) / (1 << 20),
                static_cast<double>(kTotal) / (1 << 20));
    EXPECT_LE(growthKiB, kAllowedGrowthKiB) << "the proxy buffered the response while the client was not reading";
    // What the origin got rid of fits in socket and stream buffers: the transfer was paused.
    EXPECT_LT(sentWhilePaused, 64ull << 20);

    // Read the rest; every byte is checked against the pattern.
    const double cpuBefore = proxyCPUSeconds();
    const auto resumed = std::chrono::steady_clock::now();
    ASSERT_TRUE(readUpTo(kTotal)) << "the download stopped after " << received << " bytes";
    EXPECT_EQ(received, kTotal);
    EXPECT_TRUE(intact);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - resumed).count();
    std::printf("[ figures  ] rest of the body in %.1f s; the proxy used %.2f s of CPU for it\n", seconds,
                proxyCPUSeconds() - cpuBefore);
    // Nothing follows the body; the connection stays usable.
    origin.setHandler([](const RecordedRequest& r) { return Response::text(200, "after " + r.target); });
    ASSERT_TRUE(client->send("GET /v1/after HTTP/1.1\r\nHost: " + std::string(kHost) + "\r\n\r\n"));
    auto next = client->readResponse(15s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "after /v1/after");
}
