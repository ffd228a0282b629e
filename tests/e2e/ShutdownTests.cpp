// `verdaquin run` stops gracefully on SIGINT/SIGTERM: it stops taking connections, closes idle
// ones at once, lets requests and streams in flight finish up to the drain limit, cuts what is
// left then (saying what), and stops at once on a second signal.

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/ProxyFixture.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kHost = "api.anthropic.com";

// Server-sent events, one every `gap`: `count` of them and then the end of the answer, or (with
// no count) until the server stops.
TestHTTPServer::StreamHandler events(std::chrono::milliseconds gap, std::optional<int> count) {
    return [gap, count](const RecordedRequest&, ResponseWriter& w) {
        if (!w.head(200, {{"Content-Type", "text/event-stream"}})) return;
        for (int i = 0; !count || i < *count; ++i) {
            if (!w.body("data: event " + std::to_string(i) + "\n\n")) return;
            if (!w.sleep(gap)) return;
        }
        w.end();
    };
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

} // namespace

class ShutdownTest : public ProxyFixture {
protected:
    /// curl streaming `path` from kHost through the proxy, printing each event as it arrives;
    /// returns once the first event has arrived.
    std::unique_ptr<ChildProcess> startStream(const std::string& path) {
        auto client = std::make_unique<ChildProcess>(std::vector<std::string>{
            "curl", "-sS", "-N", "--proxy", proxyURL(), "--cacert", rootCAFile(), "--max-time", "60",
            std::string("https://") + kHost + path});
        EXPECT_TRUE(client->waitForOutput("data: event 0", 10s)) << client->output();
        return client;
    }
};

TEST_F(ShutdownTest, StreamInFlightAtSigtermArrivesWholeAndTheProcessExitsAfter) {
    // Ten events over five seconds.
    TestHTTPServer origin(originCA.serverContext({kHost}), events(500ms, 10));
    startProxy({origin.connectTo(kHost)});
    auto stream = startStream("/v1/messages");

    const auto start = std::chrono::steady_clock::now();
    proxy->signal(SIGTERM);
    EXPECT_TRUE(proxy->waitForOutput(
        "stopping: waiting up to 30 s for 1 connection to finish (Ctrl-C again to stop now)", 5s))
        << proxy->output();
    // No new connection is taken meanwhile.
    EXPECT_THROW(ProxyClient late(static_cast<std::uint16_t>(proxyPort)), std::runtime_error);

    EXPECT_EQ(stream->wait(15s), 0) << stream->output();
    const std::string received = stream->output();
    for (int i = 0; i < 10; ++i)
        EXPECT_NE(received.find("data: event " + std::to_string(i) + "\n"), std::string::npos)
            << "event " << i << " missing from:\n" << received;
    EXPECT_EQ(proxy->wait(10s), 0) << proxy->output();
    EXPECT_GE(since(start), 3s) << "the proxy did not wait for the stream";
    EXPECT_NE(proxy->output().find("stopping: every connection finished"), std::string::npos) << proxy->output();
    proxy.reset();
}

TEST_F(ShutdownTest, SecondSignalDuringTheDrainStopsAtOnce) {
    TestHTTPServer origin(originCA.serverContext({kHost}), events(500ms, 10));
    startProxy({origin.connectTo(kHost)});
    auto stream = startStream("/v1/messages");

    const auto start = std::chrono::steady_clock::now();
    proxy->signal(SIGINT);
    ASSERT_TRUE(proxy->waitForOutput("stopping: waiting up to", 5s)) << proxy->output();
    proxy->signal(SIGINT);
    EXPECT_EQ(proxy->wait(10s), 0) << proxy->output();
    EXPECT_LT(since(start), 3s) << "the second signal did not stop the drain";
    EXPECT_NE(proxy->output().find(std::string("stopping now: cut 1 connection: ") + kHost), std::string::npos)
        << proxy->output();
    // The stream was cut: its client never saw the last event.
    stream->wait(10s);
    EXPECT_EQ(stream->output().find("data: event 9"), std::string::npos) << stream->output();
    proxy.reset();
}

TEST_F(ShutdownTest, IdleConnectionClosesAtOnceAndABusyOneAfterItsAnswer) {
    TestHTTPServer origin(originCA.serverContext({kHost}), [](const RecordedRequest& request) {
        Response response = Response::text(200, "answer to " + request.target);
        if (request.target == "/slow") response.delay = 3000ms;
        return response;
    });
    startProxy({origin.connectTo(kHost)});
    auto idle = openTunnel(kHost);
    ASSERT_TRUE(idle);
    ASSERT_TRUE(idle->send(std::string("GET /first HTTP/1.1\r\nHost: ") + kHost + "\r\n\r\n"));
    auto first = idle->readResponse();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200);
    auto busy = openTunnel(kHost);
    ASSERT_TRUE(busy);
    ASSERT_TRUE(busy->send(std::string("GET /slow HTTP/1.1\r\nHost: ") + kHost + "\r\n\r\n"));
    ASSERT_TRUE(origin.waitForRequests(2, 10s));

    proxy->signal(SIGTERM);
    // Closed (TLS close_notify, then the socket) well before the slow answer comes.
    EXPECT_TRUE(idle->waitForClose(2s));
    auto answer = busy->readResponse(10s);
    ASSERT_TRUE(answer) << proxy->output();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "answer to /slow");
    EXPECT_EQ(answer->header("connection"), "close");
    EXPECT_TRUE(busy->waitForClose(3s));
    EXPECT_EQ(proxy->wait(10s), 0) << proxy->output();
    proxy.reset();
}

TEST_F(ShutdownTest, StreamThatNeverEndsIsCutAtTheDrainLimit) {
    TestHTTPServer origin(originCA.serverContext({kHost}), events(200ms, std::nullopt));
    startProxy({origin.connectTo(kHost)}, {"--drain-timeout-ms", "1500"});
    auto stream = startStream("/v1/messages");

    const auto start = std::chrono::steady_clock::now();
    proxy->signal(SIGTERM);
    EXPECT_TRUE(proxy->waitForOutput("stopping: waiting up to 1.5 s for 1 connection to finish", 5s))
        << proxy->output();
    EXPECT_EQ(proxy->wait(10s), 0) << proxy->output();
    const auto took = since(start);
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 4500ms);
    EXPECT_NE(proxy->output().find(std::string("stopping: cut 1 connection still open after 1.5 s: ") + kHost),
              std::string::npos)
        << proxy->output();
    EXPECT_NE(stream->wait(10s), 0) << "a cut stream cannot look complete: " << stream->output();
    proxy.reset();
}

TEST_F(ShutdownTest, SigtermWithBusyConnectionsExitsZeroWithinTheDrainLimit) {
    // An origin that never answers, so one request stays in flight upstream.
    TestHTTPServer stalling(originCA.serverContext({"api.anthropic.com"}),
                            [](const RecordedRequest&) { return Response::stall(); });
    TestHTTPServer spliced(originCA.serverContext({"www.example.org"}),
                           [](const RecordedRequest&) { return Response::text(200, "spliced"); });
    startProxy({stalling.connectTo("api.anthropic.com"), spliced.connectTo("www.example.org")},
               {"--drain-timeout-ms", "1000"});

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
    const auto took = since(start);
    EXPECT_EQ(code, 0) << proxy->output();
    EXPECT_LT(took, 4s) << "stopping took " << took.count() << " ms";
    // Splices and requests in flight are cut at the limit, and the line names them.
    const std::string output = proxy->output();
    EXPECT_NE(output.find("stopping: cut "), std::string::npos) << output;
    EXPECT_NE(output.find("www.example.org"), std::string::npos) << output;
    // Every client connection ended with the process.
    EXPECT_TRUE(halfHead.waitForClose(2s));
    EXPECT_TRUE(idle->waitForClose(2s));
    EXPECT_TRUE(waiting->waitForClose(2s));
    EXPECT_TRUE(splice.waitForClose(2s));
    proxy.reset();
}
