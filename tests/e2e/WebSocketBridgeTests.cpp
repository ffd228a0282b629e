// Routed WebSocket upgrades through the built binary, driven by real clients (Python's websockets
// and Node's ws) through the CONNECT proxy: what the routing proxy receives in its handshake,
// messages, pings and closes relayed both ways, failed opens falling back to the origin, paths
// the rules send direct, and oversized client frames.
//
// The clients are tests/e2e/clients/websocket_client.py and tests/node/websocket_client.js; both
// print what they receive in the same words, so one expectation holds for both. Scenarios:
//   session         offers chat and superchat with extra headers; text, binary, a message in
//                   three fragments (each echoed by the routing proxy); "hold", then a ping whose
//                   pong must wait until the test releases the routing proxy; close 4000.
//   upstream-close  asks the routing proxy to close with 4001.
//   origin          reads the origin's greeting and one echo (the origin answers "echo:...").
//   oversize        a message on one socket, a 16 MiB + 1 byte frame on a second, then messages
//                   on the first and on a third, new one.
// Below them, frame-level checks with hand-written frames: teardown races, and the bounds on what a
// bridge holds (floods of empty frames, unfinished messages past the shared budget, unanswered
// pings), with the proxy's resident memory measured from /proc.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include "VerdaquinCore/Support/Files.hpp"
#include "tests/e2e/ProxyFixture.hpp"
#include "tests/e2e/WebSocketClientFrames.hpp"
#include "tests/support/FakeWebSocketRoutingProxy.hpp"
#include "tests/support/TestWebSocketServer.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;

namespace {

using Answer = FakeWebSocketRoutingProxy::Answer;
using RouterMessage = FakeWebSocketRoutingProxy::Message;
using RouterClose = FakeWebSocketRoutingProxy::Close;

// A stored session whose token stays valid for years, so opening needs no token refresh.
const char* kSession = R"({"apiBase":"https:\/\/platform.verdaquin.ai\/api\/us1\/","email":"user@example.com",)"
                       R"("refreshCredential":"refresh-secret","region":"us1","token":"device-token-1",)"
                       R"("tokenExpiresAt":"2099-01-01T00:00:00Z"})";

// The built-in rules route these WebSocket paths.
constexpr const char* kClaudeSocket = "/v1/sessions/ws";
constexpr const char* kCodexSocket = "/backend-api/codex/responses";

const std::string kSourceDir = VERDAQUIN_SOURCE_DIR;

} // namespace

class WebSocketBridgeTest : public ProxyFixture {
protected:
    TestWebSocketServer origin{originCA.serverContext({"claude.ai", "chatgpt.com", "api.anthropic.com"})};
    FakeWebSocketRoutingProxy router;

    void storeSession() {
        createDirectories(stateDir, 0700);
        writeFileAtomically(std::filesystem::path(stateDir) / "session.json", kSession, 0600);
    }
    void forgetSession() { std::filesystem::remove(std::filesystem::path(stateDir) / "session.json"); }

    /// The proxy with `router` as its routing proxy and `origin` standing in for every host.
    void startBridgingProxy(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--proxy-base", router.base(), "--no-rules-refresh"};
        args.insert(args.end(), extra.begin(), extra.end());
        startProxy({origin.connectTo("claude.ai"), origin.connectTo("chatgpt.com"), origin.connectTo("api.anthropic.com")},
                   args);
    }

    /// `verdaquin status --json` of the running proxy.
    std::string status() {
        auto r = runCommand({verdaquinBinary(), "status", "--json", "--state-dir", stateDir}, "", 30s);
        EXPECT_EQ(r.exitCode, 0) << r.errors;
        return r.output;
    }

    /// A client through the proxy whose WebSocket upgrade to `path` at claude.ai was answered
    /// with 101; fails the test (and returns nothing) otherwise.
    std::unique_ptr<ProxyClient> openWebSocket(const std::string& path = kClaudeSocket) {
        auto client = openTunnel("claude.ai");
        if (!client) return nullptr;
        auto answer = client->send(upgradeRequest(path)) ? client->readResponse() : std::nullopt;
        if (!answer || answer->status != 101) {
            ADD_FAILURE() << "the upgrade was not answered with 101";
            return nullptr;
        }
        return client;
    }

    static std::string upgradeRequest(const std::string& path) {
        return "GET " + path + " HTTP/1.1\r\nHost: claude.ai\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    }

    static std::vector<std::string> clientCommand(const std::string& client) {
        if (client == "python") return {"/usr/bin/python3", kSourceDir + "/tests/e2e/clients/websocket_client.py"};
        return {"node", kSourceDir + "/tests/node/websocket_client.js"};
    }
};

// ---------------------------------------------------------------------------------------------
// The same expectations for each real client.

class WebSocketBridgeClientTest : public WebSocketBridgeTest, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "node" && !std::filesystem::exists(kSourceDir + "/tests/node/node_modules/ws/package.json"))
            FAIL() << "Node's ws package is missing: scripts/setup.sh installs it into tests/node";
    }

    std::vector<std::string> clientArgv(const std::string& host, const std::string& path, const std::string& scenario) {
        auto argv = clientCommand(GetParam());
        argv.insert(argv.end(), {std::to_string(proxyPort), host, path, rootCAFile(), scenario});
        return argv;
    }

    CommandResult runClient(const std::string& host, const std::string& path, const std::string& scenario) {
        return runCommand(clientArgv(host, path, scenario), "", 60s);
    }
};

INSTANTIATE_TEST_SUITE_P(Clients, WebSocketBridgeClientTest, ::testing::Values("python", "node"),
                         [](const ::testing::TestParamInfo<std::string>& client) { return client.param; });

TEST_P(WebSocketBridgeClientTest, ARoutedSessionIsBridgedThroughTheRoutingProxy) {
    router.setAnswer(Answer::accepting("superchat"));
    storeSession();
    startBridgingProxy();

    ChildProcess client(clientArgv("claude.ai", std::string(kClaudeSocket) + "?session=7", "session"));
    ASSERT_TRUE(client.waitForOutput("waiting for release", 30s)) << client.output();
    // The routing proxy has not read the ping yet, so nobody may have answered the client's.
    EXPECT_TRUE(router.pings().empty());
    router.release();
    EXPECT_EQ(client.wait(30s), 0) << client.output();
    EXPECT_EQ(client.output(), "protocol superchat\n"
                               "text hello bridge\n"
                               "binary 0001feff\n"
                               "text one-two-three\n"
                               "pong waiting\n"
                               "waiting for release\n"
                               "pong probe\n"
                               "closed 4000 client done\n");

    // The handshake at the routing proxy: the routing headers, the client's forwardable headers
    // and offered subprotocols, and the WebSocket client's own handshake fields, each once (the
    // client's Host, Connection, Upgrade and Sec-WebSocket-* are not copied; both clients offer
    // permessage-deflate, which must not reach the routing proxy).
    ASSERT_EQ(router.handshakes().size(), 1u);
    const auto handshake = router.handshakes()[0];
    EXPECT_EQ(handshake.target, "/claude.ai/v1/sessions/ws?session=7");
    EXPECT_EQ(handshake.protocols, (std::vector<std::string>{"chat", "superchat"}));
    EXPECT_EQ(handshake.header("x-verdaquin-fep"), "1");
    EXPECT_EQ(handshake.header("x-verdaquin-device"), "device-token-1");
    ASSERT_TRUE(handshake.header("x-verdaquin-request-id"));
    EXPECT_EQ(handshake.header("x-verdaquin-request-id")->size(), 32u);
    for (const char* name : {"x-verdaquin-fep", "x-verdaquin-device", "x-verdaquin-request-id"})
        EXPECT_EQ(handshake.headerCount(name), 1u) << name;
    EXPECT_EQ(handshake.header("origin"), "https://app.example");
    EXPECT_EQ(handshake.header("cookie"), "a=b");
    EXPECT_EQ(handshake.header("authorization"), "Bearer client-secret");
    EXPECT_EQ(handshake.header("user-agent"), "e2e-client");
    EXPECT_EQ(handshake.header("x-client"), "e2e");
    EXPECT_EQ(handshake.header("host"), "127.0.0.1:" + std::to_string(router.port()));
    for (const char* name : {"host", "connection", "upgrade", "sec-websocket-key", "sec-websocket-version",
                             "sec-websocket-protocol", "user-agent", "origin"})
        EXPECT_EQ(handshake.headerCount(name), 1u) << name;
    EXPECT_EQ(handshake.headerCount("sec-websocket-extensions"), 0u);

    // Messages arrived whole (the fragments as one), the relayed ping was answered, and the
    // client's close reached the routing proxy with its code and reason.
    EXPECT_EQ(router.messages(), (std::vector<RouterMessage>{{true, "hello bridge"},
                                                             {false, std::string("\x00\x01\xfe\xff", 4)},
                                                             {true, "one-two-three"},
                                                             {true, "hold"}}));
    EXPECT_EQ(router.pings().size(), 1u);
    ASSERT_TRUE(router.waitFor([&] { return !router.closes().empty(); }, 5s));
    EXPECT_EQ(router.closes(), (std::vector<RouterClose>{{4000, "client done"}}));
    EXPECT_TRUE(origin.handshakes().empty());
    // One access line for the session: bridged, with its close code and the bytes each way (the
    // query is left out, as for requests).
    const auto line = proxy->waitForOutput("[access] claude.ai WebSocket /v1/sessions/ws: routed via routing proxy, "
                                           "bridged; close 4000, up ",
                                           5s);
    ASSERT_TRUE(line) << proxy->output();
    EXPECT_EQ(line->find("session=7"), std::string::npos) << *line;
    EXPECT_TRUE(std::regex_search(*line, std::regex("up [1-9][0-9]+ B, down [1-9][0-9]+ B, [0-9]+ ms"))) << *line;
    const std::string shown = status();
    EXPECT_NE(shown.find("\"routedRequests\":1,"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\"notice\""), std::string::npos) << shown;
}

TEST_P(WebSocketBridgeClientTest, TheRoutingProxysCloseIsPassedBackToTheClient) {
    storeSession();
    startBridgingProxy();
    const auto r = runClient("chatgpt.com", kCodexSocket, "upstream-close");
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_EQ(r.output, "closed 4001 server done\n") << r.errors;
    ASSERT_EQ(router.handshakes().size(), 1u);
    EXPECT_EQ(router.handshakes()[0].target, "/chatgpt.com/backend-api/codex/responses");
    EXPECT_EQ(router.handshakes()[0].headerCount("sec-websocket-protocol"), 0u);
    EXPECT_TRUE(origin.handshakes().empty());
}

// Whatever keeps the routing proxy's WebSocket from opening, the client's upgrade goes to the
// origin through the direct tunnel and works; the engine counts it, shows the notice and logs it.
TEST_P(WebSocketBridgeClientTest, FailedOpensFailOpenToTheOrigin) {
    struct Case {
        const char* name;
        bool signedIn;
        Answer answer;
        std::vector<std::string> extra;
        std::size_t routerHandshakes;
        const char* notice;
        const char* error;  // the start of the described error in the log line
        const char* access; // what the session's access line says happened
    };
    const Case cases[] = {
        {"signed out", false, Answer::accepting(), {}, 0, "signedOut", "WebSocketConnectError",
         "direct (signed out), tunnelled; up "},
        {"refused", true, Answer::refusing(503), {}, 1, "routerUnreachable", "WebSocketConnectError",
         "failed open: routing proxy 503, tunnelled; up "},
        {"never answers", true, Answer::silence(), {"--websocket-open-timeout-ms", "300"}, 1, "routerUnreachable",
         "URLError -1001", "failed open: routing proxy error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stopProxy();
        if (c.signedIn) {
            storeSession();
        } else {
            forgetSession();
        }
        router.setAnswer(c.answer);
        startBridgingProxy(c.extra);
        const std::size_t originBefore = origin.handshakes().size();
        const std::size_t routerBefore = router.handshakes().size();

        const auto r = runClient("claude.ai", kClaudeSocket, "origin");
        EXPECT_EQ(r.exitCode, 0) << r.errors;
        EXPECT_EQ(r.output, "text hello\ntext echo:from client\n") << r.errors;
        ASSERT_EQ(origin.handshakes().size(), originBefore + 1);
        EXPECT_EQ(origin.handshakes().back().target, kClaudeSocket);
        EXPECT_EQ(router.handshakes().size(), routerBefore + c.routerHandshakes);

        const auto line =
            proxy->waitForOutput(std::string("routing proxy WebSocket failed for claude.ai: ") + c.error, 5s);
        ASSERT_TRUE(line) << proxy->output();
        EXPECT_NE(line->find("; failing open"), std::string::npos) << *line;
        EXPECT_TRUE(proxy->waitForOutput(std::string("[access] claude.ai WebSocket /v1/sessions/ws: ") + c.access, 5s))
            << proxy->output();
        EXPECT_EQ(proxy->output().find("FEP"), std::string::npos) << proxy->output();
        const std::string shown = status();
        EXPECT_NE(shown.find("\"routedRequests\":0,"), std::string::npos) << shown;
        EXPECT_NE(shown.find(std::string("\"notice\":{\"kind\":\"") + c.notice + "\""), std::string::npos) << shown;
    }
}

// Upgrades the rules do not route go to the origin, signed in or not, and the routing proxy never
// hears of them.
TEST_P(WebSocketBridgeClientTest, UpgradesOnDirectPathsNeverReachTheRoutingProxy) {
    struct Case {
        const char* host;
        const char* path;
    };
    const Case cases[] = {
        {"claude.ai", "/v1/sessions/other"},
        {"api.anthropic.com", "/v1/messages"}, // routed for POST only; an upgrade is a GET
        {"chatgpt.com", "/backend-api/codex/responses/x"},
    };
    storeSession();
    startBridgingProxy();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + c.path);
        const std::size_t originBefore = origin.handshakes().size();
        const auto r = runClient(c.host, c.path, "origin");
        EXPECT_EQ(r.exitCode, 0) << r.errors;
        EXPECT_EQ(r.output, "text hello\ntext echo:from client\n") << r.errors;
        ASSERT_EQ(origin.handshakes().size(), originBefore + 1);
        EXPECT_EQ(origin.handshakes().back().target, c.path);
        EXPECT_EQ(origin.handshakes().back().serverName, c.host);
    }
    EXPECT_EQ(router.connections(), 0u);
    EXPECT_EQ(proxy->output().find("WebSocket failed"), std::string::npos);
    for (const auto& c : cases) {
        const std::string path(c.path);
        EXPECT_TRUE(proxy->waitForOutput(std::string("[access] ") + c.host + " WebSocket " + path.substr(0, path.find('?')) +
                                             ": direct (pass-through), tunnelled; up ",
                                         5s))
            << proxy->output();
    }
    EXPECT_NE(status().find("\"routedRequests\":0,"), std::string::npos);
}

TEST_P(WebSocketBridgeClientTest, OversizedClientFramesAreRefusedWith1009) {
    storeSession();
    startBridgingProxy();
    const auto r = runClient("claude.ai", kClaudeSocket, "oversize");
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_EQ(r.output, "text before\nclosed 1009 frame too large\ntext after\ntext fresh\n") << r.errors;
    // The routing proxy learns why its socket ends, and never sees the refused message.
    ASSERT_TRUE(router.waitFor([&] { return router.closes().size() == 3; }, 5s)) << router.closes().size();
    const auto closes = router.closes();
    EXPECT_NE(std::find(closes.begin(), closes.end(), RouterClose{1009, "frame too large"}), closes.end());
    EXPECT_EQ(router.messages(), (std::vector<RouterMessage>{{true, "before"}, {true, "after"}, {true, "fresh"}}));
}

// ---------------------------------------------------------------------------------------------
// Frame-level checks no library client exposes.

// A client close and an upstream ending at the same moment give the client exactly one close
// frame, then the end of the connection.
TEST_F(WebSocketBridgeTest, TwoTeardownCausesAtOnceGiveOneCloseFrame) {
    struct Case {
        const char* command; // what makes the routing proxy end its side
        std::vector<unsigned> codes; // close codes the one frame may carry, by which cause won
    };
    const Case cases[] = {
        {"close 4002 upstream done", {4002, 4003}},
        {"drop", {1011, 4003}},
    };
    storeSession();
    startBridgingProxy();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto client = openTunnel("claude.ai");
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send(upgradeRequest(kClaudeSocket)));
        auto answer = client->readResponse();
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 101);
        EXPECT_EQ(answer->header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

        // Both causes in one write: the routing proxy's end, asked for, and the client's close.
        ASSERT_TRUE(client->send(clientFrame(1, c.command) + clientFrame(8, std::string("\x0f\xa3", 2) + "client done")));
        std::vector<unsigned> closeCodes;
        while (auto frame = readFrame(*client)) {
            if (frame->opcode != 8) continue;
            ASSERT_GE(frame->payload.size(), 2u);
            closeCodes.push_back(closeCode(*frame));
        }
        ASSERT_EQ(closeCodes.size(), 1u);
        EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), closeCodes[0]), c.codes.end()) << closeCodes[0];
        EXPECT_TRUE(client->waitForClose(1s));
    }
}

// ---------------------------------------------------------------------------------------------
// What a bridge may hold.

namespace {

// The largest of `peak` and `now`, kept in `peak`.
void notePeak(std::atomic<long>& peak, long now) {
    long seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
}

} // namespace

// A client that sends nothing but empty frames, as fast as it can, without reading: however the
// routing proxy answers, the bridge stops reading once its queues are full, so the proxy's memory
// stays where it was.
TEST_F(WebSocketBridgeTest, AFloodOfEmptyFramesDoesNotGrowTheProxy) {
    struct Case {
        const char* name;
        bool hold; // the routing proxy stops reading: the first relayed ping is never answered
        std::string frame;
    };
    // The holding case goes last: once released, the routing proxy never holds again.
    const Case cases[] = {
        {"empty pings, answered", false, clientFrame(9, "")},
        {"empty binary frames, echoed", false, clientFrame(2, "")},
        {"empty pings, unanswered", true, clientFrame(9, "")},
    };
    storeSession();
    startBridgingProxy();
    router.keepRecords(false);
    std::string block;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = openWebSocket();
        ASSERT_TRUE(client);
        if (c.hold) {
            const std::size_t before = router.messageCount();
            ASSERT_TRUE(client->send(clientFrame(1, "hold")));
            // At least: messages of the previous case may still be arriving on its connection.
            // This one's pings come after "hold" on its own connection, so they meet the hold.
            ASSERT_TRUE(router.waitFor([&] { return router.messageCount() >= before + 1; }, 5s));
        }
        block.clear();
        while (block.size() < (256u << 10)) block += c.frame;

        const long before = proxy->residentKiB();
        ASSERT_GT(before, 0);
        std::atomic<long> peak{before};
        const auto end = std::chrono::steady_clock::now() + 2s;
        bool stalled = false;
        while (std::chrono::steady_clock::now() < end) {
            // Once a write stalls the rest of it is pending in TLS: nothing more is sent.
            if (!stalled && !client->send(block, 250ms)) stalled = true;
            if (stalled) std::this_thread::sleep_for(50ms);
            notePeak(peak, proxy->residentKiB());
        }
        const long after = proxy->residentKiB();
        std::printf("%s: resident before %ld KiB, peak %ld KiB (+%ld), after %ld KiB (+%ld)%s\n", c.name, before,
                    peak.load(), peak.load() - before, after, after - before, stalled ? ", the client stalled" : "");
#ifndef VERDAQUIN_SANITIZED
        // (Under AddressSanitizer freed memory waits in its quarantine: only the release build
        // measures the bound.)
        EXPECT_LT(peak.load() - before, 32 * 1024) << "grew by more than 32 MiB";
#endif
        client->close();
        if (c.hold) router.release();
    }
}

// Eight clients each send an unfinished message of sixty fragments (60 MiB in all) while the
// shared budget is 256 MiB: the budget holds four of them, so at least four clients get 1009, the
// others stay open, and the proxy's memory stays within the budget. Under the sanitizers
// everything is a quarter of the size (same shape, through --websocket-budget-bytes).
TEST_F(WebSocketBridgeTest, UnfinishedMessagesPastTheSharedBudgetAreRefusedWith1009) {
#ifdef VERDAQUIN_SANITIZED
    constexpr std::size_t kScale = 4;
#else
    constexpr std::size_t kScale = 1;
#endif
    constexpr int kClients = 8, kFragments = 60;
    constexpr std::size_t kFragment = (1u << 20) / kScale, kBudget = (256u << 20) / kScale;
    storeSession();
    std::vector<std::string> extra = {"--threads", "2"};
    if (kScale != 1) extra.insert(extra.end(), {"--websocket-budget-bytes", std::to_string(kBudget)});
    startBridgingProxy(extra);
    router.keepRecords(false);

    std::vector<std::unique_ptr<ProxyClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(openWebSocket());
        ASSERT_TRUE(clients.back());
    }
    const long before = proxy->residentKiB();
    ASSERT_GT(before, 0);
    std::atomic<long> peak{before};

    // Each client stops sending once it is answered (only a close can come).
    const std::string first = clientFrame(2, std::string(kFragment, 'm'), false);
    const std::string next = clientFrame(0, std::string(kFragment, 'm'), false);
    std::vector<std::optional<Frame>> answers(kClients);
    std::vector<std::thread> senders;
    for (int i = 0; i < kClients; ++i) {
        senders.emplace_back([&, i] {
            ProxyClient& client = *clients[static_cast<std::size_t>(i)];
            auto& answer = answers[static_cast<std::size_t>(i)];
            for (int f = 0; f < kFragments && !answer; ++f) {
                const bool sent = client.send(f == 0 ? first : next, 30s);
                answer = readFrame(client, sent ? 1ms : 5s);
                if (!sent) break;
                if (f % 8 == 0) notePeak(peak, proxy->residentKiB());
            }
        });
    }
    for (auto& s : senders) s.join();

    // A client's last fragments may still be on their way: a ping goes behind them, so a pong
    // says they were all taken, a close that they were not.
    std::size_t refused = 0, open = 0;
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        ProxyClient& client = *clients[static_cast<std::size_t>(i)];
        auto& answer = answers[static_cast<std::size_t>(i)];
        if (!answer && client.send(clientFrame(9, "alive"))) answer = readFrame(client);
        ASSERT_TRUE(answer);
        if (answer->opcode == 10) {
            EXPECT_EQ(answer->payload, "alive");
            ++open;
            continue;
        }
        ++refused;
        EXPECT_EQ(answer->opcode, 8u);
        EXPECT_EQ(closeCode(*answer), 1009u);
    }
    const long after = proxy->residentKiB();
    notePeak(peak, after);
    EXPECT_EQ(refused + open, std::size_t(kClients));
    // The budget holds four. Two loops may each refuse a message at the same instant, each
    // having seen the other's charge, so a fifth may be refused along with the last one; never a
    // sixth: at the last refusal the others hold more than 256 - 2 x 60 MiB, over two messages.
    EXPECT_LE(open, 4u);
    EXPECT_GE(open, 3u);
    std::printf("resident before %ld KiB, peak %ld KiB (+%ld), after %ld KiB (+%ld); budget %zu KiB, %zu refused\n",
                before, peak.load(), peak.load() - before, after, after - before, kBudget >> 10, refused);
#ifndef VERDAQUIN_SANITIZED
    // Besides the budget: each connection's frame being read, TLS buffers.
    EXPECT_LT(peak.load() - before, static_cast<long>(kBudget >> 10) + 32 * 1024) << "held more than the budget";
#endif
}

// A relayed ping the routing proxy never answers closes the bridge once the limit has passed,
// and the log says so.
TEST_F(WebSocketBridgeTest, AnUnansweredPingClosesTheBridgeWith1011) {
    storeSession();
    startBridgingProxy({"--websocket-ping-timeout-ms", "300"});
    auto client = openWebSocket();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(clientFrame(1, "hold") + clientFrame(9, "P1")));
    const auto close = readFrame(*client);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, 8u);
    EXPECT_EQ(closeCode(*close), 1011u);
    EXPECT_TRUE(proxy->waitForOutput(
        "routing proxy did not answer a WebSocket ping for claude.ai within 0.3 s; closing", 5s))
        << proxy->output();
    router.release();
}
