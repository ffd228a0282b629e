// Routed requests through the built binary: what the routing proxy receives, how its answer
// streams back to the client, and how a failing routing proxy fails open to the origin.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "VerdaquinCore/CertificateAuthority/CertificateFingerprint.hpp"
#include "VerdaquinCore/Support/Files.hpp"
#include "VerdaquinCore/Support/Random.hpp"
#include "tests/e2e/ProxyFixture.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;

namespace {

std::string sha256(std::string_view bytes) { return CertificateFingerprint::sha256Hex(bytes); }

// A stored session whose token stays valid for years, so routing needs no token refresh.
const char* kSession = R"({"apiBase":"https:\/\/platform.verdaquin.ai\/api\/us1\/","email":"user@example.com",)"
                       R"("refreshCredential":"refresh-secret","region":"us1","token":"device-token-1",)"
                       R"("tokenExpiresAt":"2099-01-01T00:00:00Z"})";

} // namespace

class RoutingTest : public ProxyFixture {
protected:
    void storeSession() {
        createDirectories(stateDir, 0700);
        writeFileAtomically(std::filesystem::path(stateDir) / "session.json", kSession, 0600);
    }
};

TEST_F(RoutingTest, RoutedPostReachesTheRoutingProxyWithItsHeaders) {
    TestHTTPServer origin(originCA.serverContext({"api.anthropic.com"}),
                          [](const RecordedRequest&) { return Response::text(200, "from origin"); });
    TestHTTPServer router([](const RecordedRequest& r) {
        return Response::text(200, "routed:" + std::to_string(r.body.size()));
    });
    storeSession();
    startProxy({origin.connectTo("api.anthropic.com")}, {"--proxy-base", router.origin() + "/", "--no-rules-refresh"});

    const std::string body = hexEncode(randomBytes(40000));
    auto r = curl({"-X", "POST", "--data-binary", "@-", "-H", "Content-Type: application/json", "-H",
                   "X-Verdaquin-Device: forged", "-H", "Accept-Encoding: gzip",
                   "https://api.anthropic.com/v1/messages?beta=true"},
                  body);
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_EQ(r.output, "routed:" + std::to_string(body.size()));
    EXPECT_TRUE(proxy->waitForOutput("[access] api.anthropic.com POST /v1/messages: routed via routing proxy; status 200, up " +
                                     std::to_string(body.size()) + " B, down ",
                                     5s))
        << proxy->output();
    EXPECT_EQ(origin.requestCount(), 0u);
    ASSERT_EQ(router.requestCount(), 1u);
    const auto seen = router.requests()[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/api.anthropic.com/v1/messages?beta=true");
    EXPECT_EQ(seen.header("x-verdaquin-fep"), "1");
    EXPECT_EQ(seen.header("x-verdaquin-device"), "device-token-1");
    EXPECT_EQ(seen.headerCount("x-verdaquin-device"), 1u);
    ASSERT_TRUE(seen.header("x-verdaquin-request-id"));
    EXPECT_EQ(seen.header("x-verdaquin-request-id")->size(), 32u);
    EXPECT_EQ(seen.header("accept-encoding"), "identity");
    EXPECT_EQ(seen.headerCount("accept-encoding"), 1u);
    EXPECT_EQ(seen.header("content-type"), "application/json");
    // The client's Host and Content-Length are not copied: the routing proxy's own are sent once.
    EXPECT_EQ(seen.header("host"), "127.0.0.1:" + std::to_string(router.port()));
    EXPECT_EQ(seen.headerCount("host"), 1u);
    EXPECT_EQ(seen.header("content-length"), std::to_string(body.size()));
    EXPECT_EQ(seen.headerCount("content-length"), 1u);
    EXPECT_EQ(sha256(seen.body), sha256(body));
}

// The routing proxy's answer reaches the client piece by piece: the proxy sends its last piece
// only once the client holds the first, so a relay that waited for the whole answer would stall.
TEST_F(RoutingTest, TheRoutingProxysAnswerIsStreamedToTheClient) {
    std::mutex mutex;
    std::condition_variable changed;
    bool clientHasFirst = false;
    std::atomic<bool> lastWaitedForTheClient{false};
    TestHTTPServer origin(originCA.serverContext({"api.anthropic.com"}),
                          [](const RecordedRequest&) { return Response::text(200, "from origin"); });
    TestHTTPServer router([&](const RecordedRequest&, ResponseWriter& w) {
        if (!w.head(200, {{"Content-Type", "text/event-stream"}})) return;
        if (!w.body("data: first\n\n")) return;
        for (int i = 0; i < 3; ++i)
            if (!w.sleep(100ms) || !w.body("data: middle " + std::to_string(i) + "\n\n")) return;
        {
            std::unique_lock<std::mutex> lock(mutex);
            lastWaitedForTheClient = changed.wait_for(lock, 15s, [&] { return clientHasFirst; });
        }
        if (!w.body("data: last\n\n")) return;
        w.end();
    });
    storeSession();
    startProxy({origin.connectTo("api.anthropic.com")}, {"--proxy-base", router.origin(), "--no-rules-refresh"});

    auto client = openTunnel("api.anthropic.com");
    ASSERT_TRUE(client);
    const std::string body = R"({"stream":true,"messages":[]})";
    ASSERT_TRUE(client->send("POST /v1/messages HTTP/1.1\r\nHost: api.anthropic.com\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body));
    auto head = client->readUntil("\r\n\r\n", 15s);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *head;
    EXPECT_NE(head->find("Transfer-Encoding: chunked\r\n"), std::string::npos) << *head;
    EXPECT_NE(head->find("Content-Type: text/event-stream\r\n"), std::string::npos) << *head;

    auto first = client->readUntil("data: first\n\n", 10s);
    ASSERT_TRUE(first) << "the first piece did not arrive before the last was sent";
    {
        std::lock_guard<std::mutex> lock(mutex);
        clientHasFirst = true;
    }
    changed.notify_all();
    auto rest = client->readUntil("0\r\n\r\n", 15s);
    ASSERT_TRUE(rest);
    EXPECT_NE(rest->find("data: middle 2\n\n"), std::string::npos);
    EXPECT_NE(rest->find("data: last\n\n"), std::string::npos);
    EXPECT_TRUE(lastWaitedForTheClient.load());
    EXPECT_EQ(origin.requestCount(), 0u);
    ASSERT_EQ(router.requestCount(), 1u);
    EXPECT_EQ(router.requests()[0].body, body);
}

// The built binary fails open the same way the engine does in process, and says so in its log.
TEST_F(RoutingTest, AFailingRoutingProxyFailsOpenToTheOriginAndIsLogged) {
    TestHTTPServer origin(originCA.serverContext({"api.anthropic.com"}), [](const RecordedRequest& r) {
        return Response::text(200, "origin got " + sha256(r.body));
    });
    TestHTTPServer router([](const RecordedRequest& r) {
        return r.header("x-case") == "503" ? Response::text(503, "busy") : Response::closeWithoutAnswer();
    });
    storeSession();
    startProxy({origin.connectTo("api.anthropic.com")}, {"--proxy-base", router.origin() + "/", "--no-rules-refresh"});

    struct Case {
        const char* header;
        const char* logLine;
        const char* accessLine;
    };
    const Case cases[] = {
        {"503", "routing proxy answered 503 for api.anthropic.com; failing open",
         "[access] api.anthropic.com POST /v1/messages: failed open: routing proxy 503; status 200, up 60000 B, down "},
        {"close", "routing proxy error for api.anthropic.com: connection to 127.0.0.1 lost (URLError -1005); failing open",
         "[access] api.anthropic.com POST /v1/messages: failed open: routing proxy error: connection to 127.0.0.1 lost "
         "(URLError -1005); status 200, up 60000 B, down "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const std::size_t originBefore = origin.requestCount();
        const std::string body = hexEncode(randomBytes(30000));
        auto r = curl({"-X", "POST", "--data-binary", "@-", "-H", std::string("X-Case: ") + c.header,
                       "https://api.anthropic.com/v1/messages"},
                      body);
        EXPECT_EQ(r.exitCode, 0) << r.errors;
        EXPECT_EQ(r.output, "origin got " + sha256(body));
        ASSERT_EQ(origin.requestCount(), originBefore + 1);
        EXPECT_EQ(sha256(origin.requests().back().body), sha256(body));
        EXPECT_TRUE(proxy->waitForOutput(c.logLine, 5s)) << proxy->output();
        EXPECT_TRUE(proxy->waitForOutput(c.accessLine, 5s)) << proxy->output();
    }
    EXPECT_EQ(proxy->output().find("FEP"), std::string::npos) << proxy->output();
    EXPECT_GE(router.requestCount(), 2u);
    for (const auto& seen : router.requests()) EXPECT_EQ(seen.body.size(), 60000u);
}
