// `verdaquin run` stops promptly and cleanly on SIGTERM, whatever its connections are doing.

#include <gtest/gtest.h>

#include "tests/e2e/ProxyFixture.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;

class ShutdownTest : public ProxyFixture {};

TEST_F(ShutdownTest, SigtermWithBusyConnectionsExitsZeroPromptly) {
    // An origin that never answers, so one request stays in flight upstream.
    TestHTTPServer stalling(originCA.serverContext({"api.anthropic.com"}),
                            [](const RecordedRequest&) { return Response::stall(); });
    TestHTTPServer spliced(originCA.serverContext({"www.example.org"}),
                           [](const RecordedRequest&) { return Response::text(200, "spliced"); });
    startProxy({stalling.connectTo("api.anthropic.com"), spliced.connectTo("www.example.org")});

    ProxyClient halfHead(static_cast<std::uint16_t>(proxyPort));
    ASSERT_TRUE(halfHead.send("CONNECT api.anthropic.com:443 HTTP/1.1\r\n"));
    auto idle = openTunnel("api.anthropic.com");
    ASSERT_TRUE(idle);
    auto waiting = openTunnel("api.anthropic.com");
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(waiting->send("GET /v1/slow HTTP/1.1\r\nHost: api.anthropic.com\r\n\r\n"));
    ASSERT_TRUE(stalling.waitForRequests(1, 10s));
    ProxyClient splice(static_cast<std::uint16_t>(proxyPort));
    ASSERT_EQ(splice.connect("www.example.org:443"), 200);
    ASSERT_TRUE(splice.startTLS("www.example.org", originCAFile));

    const auto start = std::chrono::steady_clock::now();
    proxy->signal(SIGTERM);
    const int code = proxy->wait(10s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(code, 0) << proxy->output();
    EXPECT_LT(took, 3s) << "stopping took "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // Every client connection ended with the process.
    EXPECT_TRUE(halfHead.waitForClose(2s));
    EXPECT_TRUE(idle->waitForClose(2s));
    EXPECT_TRUE(waiting->waitForClose(2s));
    EXPECT_TRUE(splice.waitForClose(2s));
    proxy.reset();
}
