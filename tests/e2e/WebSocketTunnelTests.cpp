// A WebSocket upgrade on an intercepted connection that the rules do not route goes to its origin
// through the direct tunnel: the origin answers the handshake itself and frames flow both ways.

#include <gtest/gtest.h>

#include "tests/e2e/ProxyFixture.hpp"
#include "tests/e2e/WebSocketClientFrames.hpp"
#include "tests/support/TestWebSocketServer.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kHost = "api.openai.com";
// The smallest valid opening handshake for kHost.
constexpr const char* kMinimalUpgrade = "GET /v1/realtime HTTP/1.1\r\nHost: api.openai.com\r\nUpgrade: websocket\r\n"
                                        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                        "Sec-WebSocket-Version: 13\r\n\r\n";

} // namespace

class WebSocketTunnelTest : public ProxyFixture {};

TEST_F(WebSocketTunnelTest, HandshakeAndFramesPassThroughTheDirectTunnel) {
    TestWebSocketServer origin(originCA.serverContext({kHost}));
    startProxy({origin.connectTo(kHost)});

    auto client = openTunnel(kHost);
    ASSERT_TRUE(client);
    // The sample key of RFC 6455, whose accept value the standard gives.
    ASSERT_TRUE(client->send("GET /v1/realtime?model=m HTTP/1.1\r\nHost: api.openai.com\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\nOrigin: https://app.example\r\nX-Client: e2e\r\n\r\n"));
    auto answer = client->readResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 101);
    EXPECT_EQ(answer->header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(answer->header("x-origin"), "test-websocket-origin") << "the handshake was not answered by the origin";

    // The origin speaks first; then each message comes back echoed, small and large.
    auto greeting = readFrame(*client);
    ASSERT_TRUE(greeting);
    EXPECT_EQ(greeting->opcode, 1u);
    EXPECT_EQ(greeting->payload, "hello");
    for (const std::string& message : {std::string("ping-1"), std::string(3000, 'w'), std::string("ping-3")}) {
        ASSERT_TRUE(client->send(clientFrame(1, message)));
        auto echo = readFrame(*client);
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->opcode, 1u);
        EXPECT_EQ(echo->payload, "echo:" + message);
    }

    // The client's handshake reached the origin unchanged, under the CONNECT host's name.
    const auto handshakes = origin.handshakes();
    ASSERT_EQ(handshakes.size(), 1u);
    EXPECT_EQ(handshakes[0].target, "/v1/realtime?model=m");
    EXPECT_EQ(handshakes[0].serverName, kHost);
    EXPECT_EQ(headerValue(handshakes[0].headers, "sec-websocket-key"), "dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_EQ(headerValue(handshakes[0].headers, "x-client"), "e2e");
    EXPECT_EQ(headerValue(handshakes[0].headers, "origin"), "https://app.example");

    // A close frame is answered by the origin's close, and the tunnel ends.
    ASSERT_TRUE(client->send(clientFrame(8, std::string("\x03\xe8", 2))));
    auto closing = readFrame(*client);
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->opcode, 8u);
    EXPECT_TRUE(client->waitForClose());
}

TEST_F(WebSocketTunnelTest, UnreachableOriginClosesTheClientWithoutAnAnswer) {
    startProxy({ConnectTo{kHost, 443, "127.0.0.1", closedPort()}});
    auto client = openTunnel(kHost);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(kMinimalUpgrade));
    // A refused connection closes the client at once, without waiting for the connect time-out.
    std::string answer;
    EXPECT_TRUE(client->waitForClose(5s, &answer));
    EXPECT_EQ(answer, "");
}

// The tunnel trusts what every upstream connection of the engine trusts: the system's roots and
// those given with --ca-file, and no other. An origin whose certificate is refused never sees the
// handshake: the client is closed unanswered.
TEST_F(WebSocketTunnelTest, OnlyAnOriginWithATrustedCertificateGetsTheHandshake) {
    TestCA strangerCA("Unknown Root");
    struct Case {
        const char* name;
        const char* host; // each case has its own intercepted host, so one proxy serves them all
        std::shared_ptr<boost::asio::ssl::context> tls;
        bool trusted;
    };
    const Case cases[] = {
        {"issued by the root given with --ca-file", "api.openai.com", originCA.serverContext({"api.openai.com"}), true},
        {"from an unknown root", "chat.openai.com", strangerCA.serverContext({"chat.openai.com"}), false},
        {"self-signed", "chatgpt.com", originCA.serverContext({"chatgpt.com"}, {.selfSigned = true}), false},
        {"for another name", "ab.chatgpt.com", originCA.serverContext({"www.example.org"}), false},
        {"expired", "claude.ai", originCA.serverContext({"claude.ai"}, {.expired = true}), false},
        // issued by a trusted root for the right name, but a CA's
        {"a CA certificate as the leaf", "api.anthropic.com",
         originCA.serverContext({"api.anthropic.com"}, {.caFlagged = true}), false},
    };
    std::vector<std::unique_ptr<TestWebSocketServer>> origins;
    std::vector<ConnectTo> routes;
    for (const auto& c : cases) {
        origins.push_back(std::make_unique<TestWebSocketServer>(c.tls));
        routes.push_back(origins.back()->connectTo(c.host));
    }
    startProxy(routes);

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        auto client = openTunnel(c.host);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send("GET /v1/realtime HTTP/1.1\r\nHost: " + std::string(c.host) +
                                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
        if (c.trusted) {
            const auto answer = client->readResponse();
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 101);
            EXPECT_EQ(origins[i]->handshakes().size(), 1u);
        } else {
            std::string answer;
            EXPECT_TRUE(client->waitForClose(10s, &answer));
            EXPECT_EQ(answer, "");
            EXPECT_TRUE(origins[i]->handshakes().empty()) << "the handshake reached an unverified origin";
            EXPECT_TRUE(proxy->waitForOutput("websocket direct error for " + std::string(c.host), 5s)) << proxy->output();
        }
    }
}

// A real WebSocket client (Python's websockets) through the CONNECT proxy: its handshake is a
// valid one for the CONNECT host, so it is tunnelled to the origin and works end to end.
TEST_F(WebSocketTunnelTest, ARealClientTalksToTheOriginThroughTheTunnel) {
    TestWebSocketServer origin(originCA.serverContext({kHost}));
    startProxy({origin.connectTo(kHost)});
    const std::string script = R"PY(
import asyncio, socket, ssl, sys
import websockets
port, host, ca = int(sys.argv[1]), sys.argv[2], sys.argv[3]
async def main():
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(f"CONNECT {host}:443 HTTP/1.1\r\nHost: {host}:443\r\n\r\n".encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        answer += sock.recv(1)
    assert answer.startswith(b"HTTP/1.1 200"), answer
    context = ssl.create_default_context(cafile=ca)
    async with websockets.connect(f"wss://{host}/v1/realtime", sock=sock, ssl=context,
                                  server_hostname=host) as ws:
        print(await ws.recv())
        await ws.send("from python")
        print(await ws.recv())
asyncio.run(main())
)PY";
    const auto r = runCommand({"/usr/bin/python3", "-c", script, std::to_string(proxyPort), kHost, rootCAFile()}, "",
                              30s);
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_EQ(r.output, "hello\necho:from python\n") << r.errors;
    ASSERT_EQ(origin.handshakes().size(), 1u);
    EXPECT_EQ(origin.handshakes()[0].target, "/v1/realtime");
}

// The handshake is replayed to the origin as it came: one naming another host than the CONNECT
// host is refused and never reaches any origin.
TEST_F(WebSocketTunnelTest, AHandshakeForAnotherHostIsRefused) {
    TestWebSocketServer origin(originCA.serverContext({kHost}));
    startProxy({origin.connectTo(kHost)});
    auto client = openTunnel(kHost);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send("GET /v1/realtime HTTP/1.1\r\nHost: evil.example\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\n\r\n"));
    auto answer = client->readResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_TRUE(origin.handshakes().empty());
}
