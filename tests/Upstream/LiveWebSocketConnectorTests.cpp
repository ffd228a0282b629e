// The routing-proxy WebSocket connector against a local Beast WebSocket server standing in for
// the routing proxy, plain and over TLS (reached through the connect-to and extra-root seams):
// what the handshake carries, how refusals, silence and closes come back, and the message-level
// operations on the open socket.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "VerdaquinCore/Account/TokenProvider.hpp"
#include "VerdaquinCore/Upstream/LiveWebSocketConnector.hpp"
#include "VerdaquinCore/Upstream/WebSocketConnectError.hpp"
#include "tests/Account/PlatformTestSupport.hpp"
#include "tests/support/FakeWebSocketRoutingProxy.hpp"
#include "tests/support/TestCA.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

TEST(WebSocketURLTest, SchemeSeparatorHostCaseAndQuery) {
    struct Case {
        const char* base;
        const char* host;
        const char* path;
        std::optional<std::string> url;
    };
    const Case cases[] = {
        {"https://router.example", "api.openai.com", "/v1/realtime", "wss://router.example/api.openai.com/v1/realtime"},
        {"https://router.example/", "API.OpenAI.com", "/v1/realtime?model=m&x=%2F",
         "wss://router.example/api.openai.com/v1/realtime?model=m&x=%2F"},
        {"HTTPS://router.example:8443/edge/", "api.openai.com", "/", "wss://router.example:8443/edge/api.openai.com/"},
        {"http://127.0.0.1:8080", "claude.ai", "/ws", "ws://127.0.0.1:8080/claude.ai/ws"},
        {"http://127.0.0.1:8080/", "claude.ai", "/ws", "ws://127.0.0.1:8080/claude.ai/ws"},
        {"wss://router.example/", "claude.ai", "/ws", "wss://router.example/claude.ai/ws"},
        {"ftp://router.example/", "claude.ai", "/ws", std::nullopt},
        {"router.example", "claude.ai", "/ws", std::nullopt},
        {"https:///", "claude.ai", "/ws", std::nullopt},
        {"https://router example/", "claude.ai", "/ws", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LiveWebSocketConnector::webSocketURL(c.base, c.host, c.path), c.url) << c.base << " " << c.path;
}

namespace {

const std::string kProxyHost = "router.example.test";

struct Exchange {
    std::optional<std::string> protocol;
    std::vector<WebSocketEvent> events;
};

boost::asio::awaitable<std::shared_ptr<UpstreamWebSocket>> open(std::shared_ptr<LiveWebSocketConnector> connector,
                                                                WebSocketUpstreamRequest request) {
    co_return co_await connector->connect(std::move(request));
}

boost::asio::awaitable<void> pingThenSend(std::shared_ptr<UpstreamWebSocket> socket, std::string text) {
    co_await socket->ping();
    co_await socket->send(WebSocketMessage::text(std::move(text)));
}

// Opens, sends a text and a binary message and reads their echoes, then pings while a receive is
// pending (the pong arrives through it) and sends a message only once the pong came.
boost::asio::awaitable<Exchange> talk(std::shared_ptr<LiveWebSocketConnector> connector, WebSocketUpstreamRequest request) {
    std::shared_ptr<UpstreamWebSocket> socket = co_await connector->connect(std::move(request));
    Exchange exchange{socket->negotiatedProtocol(), {}};
    co_await socket->send(WebSocketMessage::text("héllo"));
    exchange.events.push_back(co_await socket->receive());
    co_await socket->send(WebSocketMessage::binary(std::string("\x00\xff\x01", 3)));
    exchange.events.push_back(co_await socket->receive());
    auto pinging = pingThenSend(socket, "after-pong");
    auto receiving = socket->receive();
    exchange.events.push_back(co_await (std::move(pinging) && std::move(receiving)));
    co_await socket->close(4000, "done");
    co_return exchange;
}

boost::asio::awaitable<WebSocketEvent> sendThenReceive(std::shared_ptr<LiveWebSocketConnector> connector,
                                                       WebSocketUpstreamRequest request, std::string text) {
    std::shared_ptr<UpstreamWebSocket> socket = co_await connector->connect(std::move(request));
    co_await socket->send(WebSocketMessage::text(std::move(text)));
    co_return co_await socket->receive();
}

boost::asio::awaitable<void> openAndClose(std::shared_ptr<LiveWebSocketConnector> connector,
                                          WebSocketUpstreamRequest request, std::optional<std::uint16_t> code,
                                          std::optional<std::string> reason) {
    std::shared_ptr<UpstreamWebSocket> socket = co_await connector->connect(std::move(request));
    co_await socket->close(code, reason);
    co_await socket->close(1001, "second close does nothing");
    // The closing handshake completes on its own; the caller need not hold the socket.
}

} // namespace

class LiveWebSocketConnectorTest : public PlatformTest {
protected:
    LiveWebSocketConnectorTest() {
        DeviceSession session = signedInSession();
        session.token = "device-token-1";
        session.tokenExpiresAt = clock->now() + std::chrono::hours(24);
        store->save(session);
        routerCA.writeCA(routerCAFile);
    }

    std::shared_ptr<LiveWebSocketConnector> connector(const std::string& base, HTTPSessionConfiguration transport = {},
                                                      std::chrono::milliseconds openTimeout = 15s) {
        return std::make_shared<LiveWebSocketConnector>(base, store, tokens, transport, openTimeout);
    }

    // A connector reaching `router` over TLS as https://router.example.test:8443/.
    std::shared_ptr<LiveWebSocketConnector> tlsConnector(const FakeWebSocketRoutingProxy& router) {
        HTTPSessionConfiguration transport;
        transport.extraCAFiles = {routerCAFile};
        transport.connectTo = {router.connectTo(kProxyHost, 8443)};
        return connector("https://" + kProxyHost + ":8443/", transport);
    }

    static WebSocketUpstreamRequest realtimeRequest(std::vector<std::string> protocols = {"chat", "superchat"}) {
        return {"API.OpenAI.com",
                "/v1/realtime?model=m",
                {{"Origin", "https://app.example"},
                 {"Cookie", "a=1"},
                 {"User-Agent", "agent/1.0"},
                 {"Authorization", "Bearer client-key"},
                 {"X-Custom", "one"},
                 {"X-Custom", "two"},
                 {"X-Verdaquin-Device", "forged"},
                 {"Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAA=="},
                 {"Connection", "keep-alive"}},
                std::move(protocols)};
    }

    TestCA routerCA;
    std::string routerCAFile = (dir.path() / "router-ca.pem").string();
    std::shared_ptr<TokenProvider> tokens = std::make_shared<TokenProvider>(store, http, clock);
    LoopThread requests;
};

TEST_F(LiveWebSocketConnectorTest, HandshakeCarriesRoutingAndClientHeadersAndTheSocketEchoes) {
    struct Case {
        const char* name;
        bool tls;
    };
    for (const Case c : {Case{"wss for an https base", true}, Case{"ws for an http base", false}}) {
        SCOPED_TRACE(c.name);
        FakeWebSocketRoutingProxy router(c.tls ? routerCA.serverContext({kProxyHost}) : nullptr);
        router.setAnswer(FakeWebSocketRoutingProxy::Answer::accepting("superchat"));
        auto live = c.tls ? tlsConnector(router) : connector(router.base());

        const Exchange exchange = run(requests, talk(live, realtimeRequest()));

        EXPECT_EQ(exchange.protocol, "superchat");
        ASSERT_EQ(exchange.events.size(), 3u);
        EXPECT_EQ(exchange.events[0], WebSocketEvent::message(WebSocketMessage::text("héllo")));
        EXPECT_EQ(exchange.events[1], WebSocketEvent::message(WebSocketMessage::binary(std::string("\x00\xff\x01", 3))));
        EXPECT_EQ(exchange.events[2], WebSocketEvent::message(WebSocketMessage::text("after-pong")));
        EXPECT_EQ(router.pings().size(), 1u);
        ASSERT_TRUE(router.waitFor([&] { return router.closes().size() == 1; }, 10s));
        EXPECT_EQ(router.closes()[0], (FakeWebSocketRoutingProxy::Close{4000, "done"}));

        ASSERT_EQ(router.handshakes().size(), 1u);
        const auto seen = router.handshakes()[0];
        EXPECT_EQ(seen.target, "/api.openai.com/v1/realtime?model=m");
        EXPECT_EQ(seen.serverName, c.tls ? kProxyHost : "");
        EXPECT_EQ(seen.header("host"), c.tls ? kProxyHost + ":8443" : "127.0.0.1:" + std::to_string(router.port()));
        EXPECT_EQ(seen.header("sec-websocket-protocol"), "chat, superchat");
        EXPECT_EQ(seen.headerCount("sec-websocket-protocol"), 1u);
        EXPECT_EQ(seen.protocols, (std::vector<std::string>{"chat", "superchat"}));
        EXPECT_EQ(seen.header("x-verdaquin-fep"), "1");
        EXPECT_EQ(seen.header("x-verdaquin-device"), "device-token-1");
        EXPECT_EQ(seen.headerCount("x-verdaquin-device"), 1u);
        const auto id = seen.header("x-verdaquin-request-id").value_or("");
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
                 {"origin", "https://app.example"}, {"cookie", "a=1"}, {"user-agent", "agent/1.0"},
                 {"authorization", "Bearer client-key"}}) {
            EXPECT_EQ(seen.header(name), value) << name;
            EXPECT_EQ(seen.headerCount(name), 1u) << name;
        }
        EXPECT_EQ(seen.headerCount("x-custom"), 2u);
        EXPECT_NE(seen.header("sec-websocket-key"), "AAAAAAAAAAAAAAAAAAAAAA==");
        EXPECT_EQ(seen.header("connection"), "upgrade");
    }
}

TEST_F(LiveWebSocketConnectorTest, WithoutOfferedProtocolsNoneIsAskedForOrNegotiated) {
    FakeWebSocketRoutingProxy router;
    const Exchange exchange = run(requests, talk(connector(router.base()), realtimeRequest({})));
    EXPECT_EQ(exchange.protocol, std::nullopt);
    ASSERT_EQ(router.handshakes().size(), 1u);
    EXPECT_EQ(router.handshakes()[0].headerCount("sec-websocket-protocol"), 0u);
}

TEST_F(LiveWebSocketConnectorTest, RefusedOrBrokenHandshakesFailTheConnect) {
    struct Case {
        const char* name;
        FakeWebSocketRoutingProxy::Answer answer;
        std::vector<std::string> offered;
        std::optional<std::string> connectError; // detail of a WebSocketConnectError
        int urlError;                            // else the URLError code
    };
    using Answer = FakeWebSocketRoutingProxy::Answer;
    const Case cases[] = {
        {"403", Answer::refusing(403), {"chat"}, "upstream answered 403", 0},
        {"a redirect is not followed", Answer::refusing(302), {}, "upstream answered 302", 0},
        {"500", Answer::refusing(500), {}, "upstream answered 500", 0},
        {"a subprotocol nobody offered", Answer::accepting("other"), {"chat"}, std::nullopt, URLError::badServerResponse},
        {"a subprotocol when none was offered", Answer::accepting("chat"), {}, std::nullopt, URLError::badServerResponse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWebSocketRoutingProxy router;
        router.setAnswer(c.answer);
        auto future = start(requests, open(connector(router.base()), realtimeRequest(c.offered)));
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
        if (c.connectError) {
            auto error = errorOf<std::shared_ptr<UpstreamWebSocket>, WebSocketConnectError>(future);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->detail(), *c.connectError);
        } else {
            auto error = errorOf<std::shared_ptr<UpstreamWebSocket>, URLError>(future);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), c.urlError);
        }
        EXPECT_EQ(router.handshakes().size(), 1u);
    }
}

TEST_F(LiveWebSocketConnectorTest, TransportFailuresAreURLErrors) {
    FakeWebSocketRoutingProxy silent(routerCA.serverContext({kProxyHost}));
    silent.setAnswer(FakeWebSocketRoutingProxy::Answer::silence());
    TestCA otherCA;
    FakeWebSocketRoutingProxy untrusted(otherCA.serverContext({kProxyHost}));
    FakeWebSocketRoutingProxy wrongName(routerCA.serverContext({"other.example.test"}));
    // Issued by the trusted root for the right name, but itself a CA: its key signs certificates,
    // so it must not also serve traffic.
    FakeWebSocketRoutingProxy caLeaf(routerCA.serverContext({kProxyHost}, {.caFlagged = true}));

    struct Case {
        const char* name;
        const FakeWebSocketRoutingProxy* router;
        int code;
    };
    const Case cases[] = {
        {"no answer within the open deadline", &silent, URLError::timedOut},
        {"a certificate from an unknown root", &untrusted, URLError::serverCertificateUntrusted},
        {"a certificate for another name", &wrongName, URLError::serverCertificateUntrusted},
        {"a CA certificate as the leaf", &caLeaf, URLError::serverCertificateUntrusted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HTTPSessionConfiguration transport;
        transport.extraCAFiles = {routerCAFile};
        transport.connectTo = {c.router->connectTo(kProxyHost, 443)};
        auto live = connector("https://" + kProxyHost, transport, 300ms);
        auto future = start(requests, open(live, realtimeRequest()));
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
        auto error = errorOf<std::shared_ptr<UpstreamWebSocket>, URLError>(future);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), c.code);
    }
    // The silent server saw the handshake and then the connection go away.
    EXPECT_EQ(silent.handshakes().size(), 1u);
    // The refused certificates were refused before any handshake was sent.
    EXPECT_TRUE(untrusted.handshakes().empty());
    EXPECT_TRUE(wrongName.handshakes().empty());
    EXPECT_TRUE(caLeaf.handshakes().empty());

    // Nobody listening at all.
    const std::uint16_t closedPort = [] {
        FakeWebSocketRoutingProxy gone;
        return gone.port();
    }();
    auto future = start(requests, open(connector("http://127.0.0.1:" + std::to_string(closedPort)), realtimeRequest()));
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto refused = errorOf<std::shared_ptr<UpstreamWebSocket>, URLError>(future);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code(), URLError::cannotConnectToHost);
}

TEST_F(LiveWebSocketConnectorTest, SignedOutOrBadURLSendsNothing) {
    FakeWebSocketRoutingProxy router;
    struct Case {
        const char* name;
        std::string base;
        bool signedIn;
        const char* detail;
    };
    const Case cases[] = {
        {"a base that is no URL", "not a url", true, "bad url"},
        {"signed out", router.base(), false, "signed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.signedIn) store->clear();
        auto future = start(requests, open(connector(c.base), realtimeRequest()));
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
        auto error = errorOf<std::shared_ptr<UpstreamWebSocket>, WebSocketConnectError>(future);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->detail(), c.detail);
    }
    EXPECT_EQ(router.connections(), 0u);
}

TEST_F(LiveWebSocketConnectorTest, TheRoutingProxysCloseOrDropEndsReceiving) {
    FakeWebSocketRoutingProxy router;
    auto live = connector(router.base());

    const WebSocketEvent closed = run(requests, sendThenReceive(live, realtimeRequest(), "close 1001 going away"));
    EXPECT_EQ(closed, WebSocketEvent::close(1001, "going away"));

    const WebSocketEvent bare = run(requests, sendThenReceive(live, realtimeRequest(), "close 1000"));
    EXPECT_EQ(bare, WebSocketEvent::close(1000, std::nullopt));

    auto dropped = start(requests, sendThenReceive(live, realtimeRequest(), "drop"));
    ASSERT_EQ(dropped.wait_for(10s), std::future_status::ready);
    auto error = errorOf<WebSocketEvent, URLError>(dropped);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), URLError::networkConnectionLost);
}

TEST_F(LiveWebSocketConnectorTest, CloseSendsACodeTheWireAllows) {
    struct Case {
        std::optional<std::uint16_t> code;
        std::optional<std::string> reason;
        FakeWebSocketRoutingProxy::Close seen;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, {1000, ""}},
        {1005, "x", {1000, "x"}},
        {1006, std::nullopt, {1000, ""}},
        {1015, std::nullopt, {1000, ""}},
        {4000, "custom", {4000, "custom"}},
        {1001, std::string(200, 'r'), {1001, std::string(123, 'r')}},
    };
    FakeWebSocketRoutingProxy router;
    auto live = connector(router.base());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        run(requests, openAndClose(live, realtimeRequest(), c.code, c.reason));
        ASSERT_TRUE(router.waitFor([&] { return router.closes().size() == i + 1; }, 10s));
        EXPECT_EQ(router.closes()[i], c.seen);
    }
}
