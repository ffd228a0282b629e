// The engine's lifecycle, in process: start, stop and start again, with and without open
// connections, and the state a failed start leaves behind.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "VerdaquinCore/Account/Endpoints.hpp"
#include "VerdaquinCore/InterceptEngine/InterceptEngine.hpp"
#include "VerdaquinCore/Support/Log.hpp"
#include "tests/support/FakePlatform.hpp"
#include "tests/support/ProxyClient.hpp"
#include "tests/support/SilentListener.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestCA.hpp"
#include "tests/support/TestHTTPServer.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;

namespace {

using SteadyClock = std::chrono::steady_clock;

long long millisecondsSince(SteadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

bool acceptsConnections(int port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)}, ec);
    return !ec;
}

// The front door answers a CONNECT on this port (for an intercepted host: no origin needed).
bool answersConnect(int port) {
    ProxyClient client(static_cast<std::uint16_t>(port));
    return client.connect("api.anthropic.com:443") == 200;
}

} // namespace

class EngineTest : public ::testing::Test {
protected:
    TempDir dir;
    TestCA originCA;
    std::string originCAFile = (dir.path() / "origin-ca.pem").string();

    EngineTest() { originCA.writeCA(originCAFile); }

    std::shared_ptr<InterceptEngine> makeEngine(std::vector<ConnectTo> routes = {}, std::uint16_t listenPort = 0,
                                                std::chrono::milliseconds connectTimeout = std::chrono::seconds(15)) {
        EngineConfiguration configuration(dir.path() / "state", "https://127.0.0.1:9");
        configuration.refreshesRules = false;
        configuration.extraCAFiles = {originCAFile};
        configuration.connectTo = std::move(routes);
        configuration.listenPort = listenPort;
        configuration.limits.originConnect = connectTimeout;
        return InterceptEngine::create(configuration);
    }
    std::string rootCAFile() const { return (dir.path() / "state" / "ca-cert.pem").string(); }
};

TEST_F(EngineTest, SecondStartThrowsAlreadyStarted) {
    auto engine = makeEngine();
    const int port = engine->start();
    EXPECT_GT(port, 0);
    EXPECT_TRUE(engine->isRunning());
    try {
        engine->start();
        ADD_FAILURE() << "a second start succeeded";
    } catch (const InterceptEngineError& e) {
        EXPECT_EQ(e.code(), InterceptEngineError::Code::alreadyStarted);
    }
    // The first listener is untouched by the refused start.
    EXPECT_TRUE(answersConnect(port));
    engine->stop();
    EXPECT_FALSE(engine->isRunning());
}

TEST_F(EngineTest, StopOnANeverStartedEngineReturnsAtOnce) {
    auto engine = makeEngine();
    const auto start = SteadyClock::now();
    engine->stop();
    engine->stop();
    EXPECT_LT(millisecondsSince(start), 100);
    EXPECT_FALSE(engine->isRunning());
}

TEST_F(EngineTest, StartAfterStopListensOnANewPort) {
    auto engine = makeEngine();
    const int first = engine->start();
    ASSERT_TRUE(answersConnect(first));
    engine->stop();
    EXPECT_FALSE(acceptsConnections(first));

    const int second = engine->start();
    EXPECT_TRUE(engine->isRunning());
    EXPECT_NE(second, first);
    EXPECT_TRUE(answersConnect(second));
    engine->stop();
}

TEST_F(EngineTest, StopWithConnectionsOpenReturnsPromptlyAndEndsThem) {
    TestHTTPServer stalling(originCA.serverContext({"api.anthropic.com"}),
                            [](const RecordedRequest&) { return Response::stall(); });
    TestHTTPServer spliced(originCA.serverContext({"www.example.org"}),
                           [](const RecordedRequest&) { return Response::text(200, "spliced"); });
    auto engine = makeEngine({stalling.connectTo("api.anthropic.com"), spliced.connectTo("www.example.org")});
    const auto port = static_cast<std::uint16_t>(engine->start());
    const std::string root = rootCAFile();

    // One connection in each phase: before its CONNECT head ends, intercepted and idle,
    // intercepted with a request waiting upstream, spliced.
    ProxyClient halfHead(port);
    ASSERT_TRUE(halfHead.send("CONNECT api.anthropic.com:443 HTTP/1.1\r\n"));
    ProxyClient idle(port);
    ASSERT_EQ(idle.connect("api.anthropic.com:443"), 200);
    ASSERT_TRUE(idle.startTLS("api.anthropic.com", root));
    ProxyClient waiting(port);
    ASSERT_EQ(waiting.connect("api.anthropic.com:443"), 200);
    ASSERT_TRUE(waiting.startTLS("api.anthropic.com", root));
    ASSERT_TRUE(waiting.send("GET /v1/slow HTTP/1.1\r\nHost: api.anthropic.com\r\n\r\n"));
    ASSERT_TRUE(stalling.waitForRequests(1, 10s));
    ProxyClient splice(port);
    ASSERT_EQ(splice.connect("www.example.org:443"), 200);
    ASSERT_TRUE(splice.startTLS("www.example.org", originCAFile));
    ASSERT_TRUE(splice.send("GET / HTTP/1.1\r\nHost: www.example.org\r\n\r\n"));
    auto answer = splice.readResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "spliced");

    const auto start = SteadyClock::now();
    engine->stop();
    EXPECT_LT(millisecondsSince(start), 2000);
    EXPECT_FALSE(engine->isRunning());
    EXPECT_FALSE(acceptsConnections(port));
    for (ProxyClient* client : {&halfHead, &idle, &waiting, &splice}) EXPECT_TRUE(client->waitForClose(2s));

    // The engine keeps everything it was built with and serves again after a new start.
    const auto again = static_cast<std::uint16_t>(engine->start());
    ProxyClient next(again);
    ASSERT_EQ(next.connect("www.example.org:443"), 200);
    ASSERT_TRUE(next.startTLS("www.example.org", originCAFile));
    ASSERT_TRUE(next.send("GET / HTTP/1.1\r\nHost: www.example.org\r\n\r\n"));
    auto second = next.readResponse();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "spliced");
    engine->stop();
}

TEST_F(EngineTest, FailedBindLeavesTheEngineUnusableUntilStop) {
    // Another listener holds the port the engine is told to use.
    auto holder = std::make_unique<TestHTTPServer>([](const RecordedRequest&) { return Response::text(200, ""); });
    const std::uint16_t taken = holder->port();
    auto engine = makeEngine({}, taken);

    EXPECT_THROW(engine->start(), boost::system::system_error);
    EXPECT_FALSE(engine->isRunning());
    try {
        engine->start();
        ADD_FAILURE() << "a start after a failed bind succeeded without a stop";
    } catch (const InterceptEngineError& e) {
        EXPECT_EQ(e.code(), InterceptEngineError::Code::alreadyStarted);
    }

    engine->stop();
    holder.reset();
    EXPECT_EQ(engine->start(), taken);
    EXPECT_TRUE(answersConnect(taken));
    engine->stop();
}

TEST_F(EngineTest, OriginThatNeverAnswersIsGivenUpAfterTheConnectTimeout) {
    SilentListener silent;
    if (!silent.isSilent()) GTEST_SKIP() << "this kernel answers connections beyond a full accept queue";
    auto engine = makeEngine({ConnectTo{"www.example.org", 443, "127.0.0.1", silent.port()},
                              ConnectTo{"api.openai.com", 443, "127.0.0.1", silent.port()}},
                             0, std::chrono::milliseconds(300));
    const auto port = static_cast<std::uint16_t>(engine->start());

    // A splice is refused with the cause once the time-out has passed; a WebSocket tunnel, whose
    // client already has its 200, is closed.
    ProxyClient splice(port);
    const auto start = SteadyClock::now();
    ASSERT_EQ(splice.connect("www.example.org:443"), 502);
    EXPECT_GE(millisecondsSince(start), 250);
    std::string body;
    EXPECT_TRUE(splice.waitForClose(5s, &body));
    EXPECT_EQ(body, "cannot reach www.example.org:443: timed out\n");

    ProxyClient tunnel(port);
    ASSERT_EQ(tunnel.connect("api.openai.com:443"), 200);
    ASSERT_TRUE(tunnel.startTLS("api.openai.com", rootCAFile()));
    ASSERT_TRUE(tunnel.send("GET /v1/realtime HTTP/1.1\r\nHost: api.openai.com\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n"));
    const auto upgradeSent = SteadyClock::now();
    std::string answer;
    EXPECT_TRUE(tunnel.waitForClose(5s, &answer));
    EXPECT_GE(millisecondsSince(upgradeSent), 250);
    EXPECT_EQ(answer, "");
    EXPECT_EQ(engine->stats().errors(), 1);
    engine->stop();
}

// Housekeeping refreshes the rules at start and then every interval; when refreshed rules name a
// host the root does not cover, it says so once, stops intercepting that host and reports the
// update, until the root is widened. A stopped engine fetches nothing more.
TEST_F(EngineTest, HousekeepingRefreshesRulesAndChecksTheCertificateCoverage) {
    std::atomic<bool> addHost{false};
    TestHTTPServer router([&](const RecordedRequest& request) {
        if (request.target != "/_/rules") return Response::text(404, "");
        std::string rules =
            R"({"version":1,"hosts":[{"host":"api.anthropic.com","rules":[{"path":"/*","rule":"route"}]})";
        if (addHost.load())
            rules += R"(,{"host":"api.newprovider.test","rules":[{"path":"/*","rule":"route"}]})";
        return Response::text(200, rules + "]}", {{"Content-Type", "application/json"}});
    });
    log::Capture logs;
    EngineConfiguration configuration(dir.path() / "state", router.origin() + "/");
    configuration.housekeepingInterval = 200ms;
    auto engine = InterceptEngine::create(configuration);
    engine->start();

    const auto waitFor = [](auto condition) {
        const auto deadline = SteadyClock::now() + 10s;
        while (!condition() && SteadyClock::now() < deadline) std::this_thread::sleep_for(10ms);
        return condition();
    };
    EXPECT_TRUE(waitFor([&] { return router.requestCount() >= 3; })) << router.requestCount();
    EXPECT_TRUE(engine->shouldIntercept("api.anthropic.com"));
    EXPECT_EQ(engine->status().certificateUpdateAvailable, false);

    addHost = true;
    EXPECT_TRUE(waitFor([&] { return engine->status().certificateUpdateAvailable == true; }));
    EXPECT_FALSE(engine->shouldIntercept("api.newprovider.test"));
    // Said once, however many refreshes bring the same rules.
    const std::size_t seen = router.requestCount();
    EXPECT_TRUE(waitFor([&] { return router.requestCount() >= seen + 2; }));
    EXPECT_EQ(
        logs.count("certificate update available; not intercepting until updated: api.newprovider.test"), 1u);

    engine->widenCertificate();
    EXPECT_EQ(engine->status().certificateUpdateAvailable, false);
    EXPECT_TRUE(engine->shouldIntercept("api.newprovider.test"));

    engine->stop();
    const std::size_t atStop = router.requestCount();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(router.requestCount(), atStop);
}

// The state directory holds the root's key and the session: whatever mode an existing one had,
// the engine leaves it readable by its owner only.
TEST_F(EngineTest, AnExistingStateDirectoryIsRestrictedToItsOwner) {
    for (const mode_t before : {mode_t(0755), mode_t(0777), mode_t(0700)}) {
        SCOPED_TRACE(before);
        const auto state = dir.path() / "state";
        std::filesystem::create_directories(state);
        ASSERT_EQ(::chmod(state.c_str(), before), 0);
        auto engine = makeEngine();
        struct stat st {};
        ASSERT_EQ(::stat(state.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
}

namespace {

struct InjectedFault : std::runtime_error {
    InjectedFault() : std::runtime_error("injected") {}
};

} // namespace

// stop() cancels every connection, whatever it is doing, and returns promptly: no frame is left
// suspended for the loops' destruction to tear down.
TEST_F(EngineTest, StopWithConnectionsInEveryPhaseReturnsWithinASecond) {
#ifdef VERDAQUIN_SANITIZED
    constexpr int kEach = 40;
#else
    constexpr int kEach = 100;
#endif
    // An origin that streams forever (a slow answer in flight) and one for splices.
    TestHTTPServer streaming(originCA.serverContext({"api.anthropic.com"}),
                             TestHTTPServer::StreamHandler([](const RecordedRequest&, ResponseWriter& w) {
                                 w.head(200, {{"Content-Type", "text/event-stream"}});
                                 while (w.body("data: tick\n\n") && w.sleep(std::chrono::milliseconds(50))) {
                                 }
                             }));
    TestHTTPServer spliced(originCA.serverContext({"www.example.org"}),
                           [](const RecordedRequest&) { return Response::text(200, "spliced"); });
    auto engine = makeEngine({streaming.connectTo("api.anthropic.com"), spliced.connectTo("www.example.org")});
    const auto port = static_cast<std::uint16_t>(engine->start());

    std::vector<std::unique_ptr<ProxyClient>> clients;
    for (int i = 0; i < kEach; ++i) {
        auto head = std::make_unique<ProxyClient>(port); // half a CONNECT head
        ASSERT_TRUE(head->send("CONNECT api.anthropic.com:443 HTTP/1.1\r\n"));
        clients.push_back(std::move(head));

        auto handshake = std::make_unique<ProxyClient>(port); // TLS never begun
        ASSERT_EQ(handshake->connect("api.anthropic.com:443"), 200);
        clients.push_back(std::move(handshake));

        auto midRequest = std::make_unique<ProxyClient>(port); // half a request head
        ASSERT_EQ(midRequest->connect("api.anthropic.com:443"), 200);
        ASSERT_TRUE(midRequest->startTLS("api.anthropic.com", rootCAFile()));
        ASSERT_TRUE(midRequest->send("POST /v1/messages HTTP/1.1\r\nHost: api.anth"));
        clients.push_back(std::move(midRequest));

        // An answer streaming. (The upstream client keeps 16 connections per host and loop; the
        // streams stay below that, or later ones would wait for a connection, not stream.)
        if (i < 16) {
            auto stream = std::make_unique<ProxyClient>(port);
            ASSERT_EQ(stream->connect("api.anthropic.com:443"), 200);
            ASSERT_TRUE(stream->startTLS("api.anthropic.com", rootCAFile()));
            ASSERT_TRUE(stream->send("GET /v1/stream HTTP/1.1\r\nHost: api.anthropic.com\r\n\r\n"));
            ASSERT_TRUE(stream->readUntil("data: tick"));
            clients.push_back(std::move(stream));
        }

        auto splice = std::make_unique<ProxyClient>(port); // a splice
        ASSERT_EQ(splice->connect("www.example.org:443"), 200);
        ASSERT_TRUE(splice->startTLS("www.example.org", originCAFile));
        clients.push_back(std::move(splice));
    }

    const auto start = SteadyClock::now();
    engine->stop();
    const auto took = SteadyClock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(1))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    for (auto& client : clients) EXPECT_TRUE(client->waitForClose(std::chrono::seconds(5)));
}

// Routed requests waiting on a token refresh that the platform has not answered yet: stopping
// takes them off the refresh, so stop() does not sit out its grace for them, and the refresh's
// late answer resumes nobody on the loops that are gone.
TEST_F(EngineTest, StopWhileRequestsWaitOnATokenRefreshLeavesNothingBehind) {
    FakePlatform platform{{std::string(Endpoints::productionPlatformHost)}};
    platform.addRefreshCredential("refresh-secret");
    platform.holdTokenAnswers();
    const auto reach = platform.sessionConfiguration();

    EngineConfiguration configuration(dir.path() / "state", "https://127.0.0.1:9");
    configuration.refreshesRules = false;
    configuration.extraCAFiles = reach.extraCAFiles;
    configuration.connectTo = reach.connectTo;
    configuration.stopGrace = std::chrono::seconds(5);
    auto engine = InterceptEngine::create(configuration);
    // The stored token has expired: every routed request needs the one refresh.
    engine->setSession(DeviceSession{
        boost::urls::url("https://" + std::string(Endpoints::productionPlatformHost) + "/api/us1/"), "us1",
        "user@example.com", "refresh-secret", "stale-token", std::chrono::system_clock::now() - std::chrono::hours(1)});
    const auto port = static_cast<std::uint16_t>(engine->start());

    std::vector<std::unique_ptr<ProxyClient>> clients;
    for (int i = 0; i < 8; ++i) {
        auto client = std::make_unique<ProxyClient>(port);
        ASSERT_EQ(client->connect("api.anthropic.com:443"), 200);
        ASSERT_TRUE(client->startTLS("api.anthropic.com", rootCAFile()));
        ASSERT_TRUE(client->send("POST /v1/messages HTTP/1.1\r\nHost: api.anthropic.com\r\nContent-Length: 2\r\n\r\n{}"));
        clients.push_back(std::move(client));
    }
    ASSERT_TRUE(platform.waitForRequests(1, std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // every request is waiting now

    const auto start = SteadyClock::now();
    engine->stop();
    const auto took = SteadyClock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(2))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    for (auto& client : clients) EXPECT_TRUE(client->waitForClose(std::chrono::seconds(5)));

    // The refresh ends after the loops are gone; its answer reaches only the engine's own state.
    platform.releaseTokenAnswers();
    EXPECT_TRUE(platform.waitForRequests(1, std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(platform.count(FakePlatform::Endpoint::token), 1u);
    engine.reset();
}

// An error escaping a connection is logged once, naming the host and the phase it was in; the
// engine goes on serving everyone else.
TEST_F(EngineTest, AFaultInsideAConnectionIsLoggedOnceAndTheEngineKeepsServing) {
    TestHTTPServer origin(originCA.serverContext({"api.anthropic.com"}),
                          [](const RecordedRequest&) { return Response::text(200, "fine"); });
    EngineConfiguration configuration(dir.path() / "state", "https://127.0.0.1:9");
    configuration.refreshesRules = false;
    configuration.extraCAFiles = {originCAFile};
    configuration.connectTo = {origin.connectTo("api.anthropic.com")};
    auto faults = std::make_shared<std::atomic<int>>(1);
    configuration.faultInjection = [faults](std::string_view phase) {
        if (phase == "dispatch" && faults->fetch_sub(1) > 0) throw InjectedFault();
    };
    log::Capture logs;
    auto engine = InterceptEngine::create(configuration);
    const auto port = static_cast<std::uint16_t>(engine->start());

    {
        ProxyClient client(port);
        ASSERT_EQ(client.connect("api.anthropic.com:443"), 200);
        ASSERT_TRUE(client.startTLS("api.anthropic.com", rootCAFile()));
        ASSERT_TRUE(client.send("GET /v1/models HTTP/1.1\r\nHost: api.anthropic.com\r\n\r\n"));
        EXPECT_TRUE(client.waitForClose());
    }
    {
        ProxyClient client(port);
        ASSERT_EQ(client.connect("api.anthropic.com:443"), 200);
        ASSERT_TRUE(client.startTLS("api.anthropic.com", rootCAFile()));
        ASSERT_TRUE(client.send("GET /v1/models HTTP/1.1\r\nHost: api.anthropic.com\r\n\r\n"));
        auto answer = client.readResponse();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "fine");
    }
    engine->stop();
    EXPECT_EQ(logs.count("connection for api.anthropic.com failed in dispatch: InjectedFault"), 1u)
        << [&] {
               std::string all;
               for (const auto& l : logs.lines()) all += l + "\n";
               return all;
           }();
    EXPECT_EQ(logs.count("failed in"), 1u);
}
