// The bridge end to end inside the test process: a raw WebSocket client on a loopback socket <->
// WebSocketBridgeHandler <-> LiveWebSocketConnector <-> a local routing-proxy WebSocket server.
// The client writes exact frame bytes and reads exactly what the bridge writes back.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VerdaquinCore/Account/TokenProvider.hpp"
#include "VerdaquinCore/Support/Log.hpp"
#include "VerdaquinCore/Upstream/LiveWebSocketConnector.hpp"
#include "VerdaquinCore/WebSocketBridge/WebSocketBridgeHandler.hpp"
#include "tests/Account/PlatformTestSupport.hpp"
#include "tests/support/FakeWebSocketRoutingProxy.hpp"
#include "tests/support/ProxyClient.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;
using Opcode = WebSocketFrame::Opcode;
using Bridge = WebSocketBridgeHandler<tcp::socket>;
using Close = FakeWebSocketRoutingProxy::Close;
using Message = FakeWebSocketRoutingProxy::Message;

namespace {

std::string clientFrame(Opcode opcode, const std::string& payload, bool fin = true) {
    std::string f(1, static_cast<char>((fin ? 0x80 : 0) | static_cast<unsigned>(opcode)));
    if (payload.size() < 126) {
        f += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() <= 0xffff) {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xff);
    } else {
        f += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((std::uint64_t(payload.size()) >> shift) & 0xff);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return f;
}

std::string closePayload(unsigned code, const std::string& reason) {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason;
}

struct ServerFrame {
    unsigned first = 0; // FIN, reserved bits, opcode
    std::string payload;
    Opcode opcode() const { return static_cast<Opcode>(first & 0x0f); }
};

// One frame as the bridge wrote it; the mask bit must be clear (servers never mask).
std::optional<ServerFrame> readFrame(ProxyClient& client, std::chrono::milliseconds timeout = 10s) {
    auto start = client.readExactly(2, timeout);
    if (!start) return std::nullopt;
    ServerFrame frame;
    frame.first = static_cast<unsigned char>((*start)[0]);
    const unsigned second = static_cast<unsigned char>((*start)[1]);
    EXPECT_EQ(second & 0x80, 0u) << "a server frame is masked";
    std::uint64_t length = second & 0x7f;
    if (length >= 126) {
        auto extended = client.readExactly(length == 126 ? 2 : 8, timeout);
        if (!extended) return std::nullopt;
        length = 0;
        for (unsigned char c : *extended) length = (length << 8) | c;
    }
    auto payload = client.readExactly(static_cast<std::size_t>(length), timeout);
    if (!payload) return std::nullopt;
    frame.payload = std::move(*payload);
    return frame;
}

// Accepts one client, opens its upstream, bridges until both sides are done. `socketBuffer`
// (when not 0) shrinks the client socket's kernel buffers, so that back-pressure reaches the
// client after little data.
boost::asio::awaitable<void> bridgeOne(std::shared_ptr<tcp::acceptor> acceptor,
                                       std::shared_ptr<LiveWebSocketConnector> connector, std::string early,
                                       Bridge::Limits limits, int socketBuffer = 0) {
    tcp::socket socket = co_await acceptor->async_accept(boost::asio::use_awaitable);
    if (socketBuffer > 0) {
        socket.set_option(boost::asio::socket_base::receive_buffer_size(socketBuffer));
        socket.set_option(boost::asio::socket_base::send_buffer_size(socketBuffer));
    }
    WebSocketUpstreamRequest request{"api.openai.com", "/v1/realtime", {}, {}};
    std::shared_ptr<UpstreamWebSocket> upstream = co_await connector->connect(std::move(request));
    auto bridge =
        std::make_shared<Bridge>(socket, std::move(upstream), std::function<void()>{}, limits, "api.openai.com");
    co_await Bridge::run(std::move(bridge), std::move(early));
}

std::shared_ptr<tcp::acceptor> loopbackAcceptor(LoopThread& loop) {
    return std::make_shared<tcp::acceptor>(loop.context(),
                                           tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

} // namespace

class WebSocketBridgeTest : public PlatformTest {
protected:
    WebSocketBridgeTest() {
        DeviceSession session = signedInSession();
        session.token = "device-token-1";
        session.tokenExpiresAt = clock->now() + std::chrono::hours(24);
        store->save(session);
    }

    ~WebSocketBridgeTest() override {
        if (bridge.valid()) {
            EXPECT_EQ(bridge.wait_for(10s), std::future_status::ready) << "the bridge did not end";
        }
    }

    // A client connected to a fresh bridge; `early` goes to the bridge as bytes read with the
    // handshake.
    std::unique_ptr<ProxyClient> open(std::string early = {}, Bridge::Limits limits = {}, int socketBuffer = 0) {
        auto acceptor = loopbackAcceptor(loop);
        const auto port = acceptor->local_endpoint().port();
        bridge = start(loop, bridgeOne(acceptor, connector, std::move(early), limits, socketBuffer));
        auto client = std::make_unique<ProxyClient>(port);
        EXPECT_TRUE(router.waitFor([this] { return router.handshakes().size() == 1; }, 10s));
        return client;
    }

    // The bridge answers with exactly one close frame carrying `payload`, then closes.
    static void expectCloseThenEnd(ProxyClient& client, const std::string& payload) {
        auto close = readFrame(client);
        ASSERT_TRUE(close);
        EXPECT_EQ(close->first, 0x88u);
        EXPECT_EQ(close->payload, payload);
        std::string rest;
        EXPECT_TRUE(client.waitForClose(10s, &rest));
        EXPECT_EQ(rest, "") << "nothing may follow the close frame";
    }

    FakeWebSocketRoutingProxy router;
    std::shared_ptr<TokenProvider> tokens = std::make_shared<TokenProvider>(store, http, clock);
    std::shared_ptr<LiveWebSocketConnector> connector =
        std::make_shared<LiveWebSocketConnector>(router.base(), store, tokens);
    LoopThread loop;
    std::future<void> bridge;
};

TEST_F(WebSocketBridgeTest, MessagesArriveWholeAndTheirEchoesComeBack) {
    // The first frame arrived with the handshake and reaches the bridge as early bytes.
    auto client = open(clientFrame(Opcode::text, "early"));
    const std::string large(70000, 'L');
    ASSERT_TRUE(client->send(clientFrame(Opcode::text, "hello") + clientFrame(Opcode::binary, std::string("\0\x01\xff", 3)) +
                             clientFrame(Opcode::text, "one ", false) + clientFrame(Opcode::continuation, "two ", false) +
                             clientFrame(Opcode::continuation, "three") + clientFrame(Opcode::text, "bad \xff utf-8") +
                             clientFrame(Opcode::binary, large)));

    const std::vector<Message> expected = {{true, "early"},
                                           {true, "hello"},
                                           {false, std::string("\0\x01\xff", 3)},
                                           {true, "one two three"},
                                           {true, "bad \xEF\xBF\xBD utf-8"},
                                           {false, large}};
    for (const auto& message : expected) {
        auto echo = readFrame(*client);
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->first, message.text ? 0x81u : 0x82u) << "final, no reserved bits";
        EXPECT_EQ(echo->payload, message.data);
    }
    EXPECT_EQ(router.messages(), expected);
    EXPECT_EQ(router.handshakes()[0].target, "/api.openai.com/v1/realtime");

    ASSERT_TRUE(client->send(clientFrame(Opcode::close, closePayload(1000, ""))));
    expectCloseThenEnd(*client, closePayload(1000, ""));
}

TEST_F(WebSocketBridgeTest, AClientPingIsAnsweredOnlyAfterTheUpstreamPong) {
    auto client = open();
    // The routing proxy stops reading, so the relayed ping waits for its pong.
    ASSERT_TRUE(client->send(clientFrame(Opcode::text, "hold")));
    ASSERT_TRUE(router.waitFor([this] { return router.messages().size() == 1; }, 10s));
    ASSERT_TRUE(client->send(clientFrame(Opcode::ping, "P1")));
    std::string early;
    EXPECT_EQ(client->readSome(early, 300ms), ProxyClient::ReadResult::timedOut) << "pong before the upstream's";

    router.release();
    auto pong = readFrame(*client);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->first, 0x8Au);
    EXPECT_EQ(pong->payload, "P1");
    EXPECT_EQ(router.pings().size(), 1u);

    ASSERT_TRUE(client->send(clientFrame(Opcode::close, "")));
    expectCloseThenEnd(*client, "");
}

TEST_F(WebSocketBridgeTest, AClientCloseIsPassedOnAndEchoed) {
    struct Case {
        const char* name;
        std::string payload;
        std::uint16_t upstreamCode;
        std::string upstreamReason;
        std::string echoed;
    };
    const Case cases[] = {
        {"code and reason", closePayload(1000, "bye"), 1000, "bye", closePayload(1000, "bye")},
        {"application code", closePayload(4001, "custom"), 4001, "custom", closePayload(4001, "custom")},
        {"no payload", "", 1000, "", ""},
        {"invalid UTF-8 reason", closePayload(1001, "a\xff"), 1001, "a\xEF\xBF\xBD", closePayload(1001, "a\xEF\xBF\xBD")},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        auto acceptor = loopbackAcceptor(loop);
        auto done = start(loop, bridgeOne(acceptor, connector, "", {}));
        ProxyClient client(acceptor->local_endpoint().port());
        ASSERT_TRUE(client.send(clientFrame(Opcode::close, c.payload)));
        expectCloseThenEnd(client, c.echoed);
        ASSERT_TRUE(router.waitFor([&] { return router.closes().size() == i + 1; }, 10s));
        EXPECT_EQ(router.closes()[i], (Close{c.upstreamCode, c.upstreamReason}));
        EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    }
}

TEST_F(WebSocketBridgeTest, AnUpstreamCloseOrFailureIsPassedBack) {
    struct Case {
        const char* name;
        std::string command;
        std::string payload;
    };
    const Case cases[] = {
        {"close with code and reason", "close 1001 going away", closePayload(1001, "going away")},
        {"close with a code only", "close 4002", closePayload(4002, "")},
        {"connection dropped", "drop", closePayload(1011, "upstream error")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto acceptor = loopbackAcceptor(loop);
        auto done = start(loop, bridgeOne(acceptor, connector, "", {}));
        ProxyClient client(acceptor->local_endpoint().port());
        ASSERT_TRUE(client.send(clientFrame(Opcode::text, c.command)));
        auto close = readFrame(client);
        ASSERT_TRUE(close);
        EXPECT_EQ(close->first, 0x88u);
        EXPECT_EQ(close->payload, c.payload);
        // The client answers the close as it should; the bridge then ends the connection.
        ASSERT_TRUE(client.send(clientFrame(Opcode::close, close->payload)));
        std::string rest;
        EXPECT_TRUE(client.waitForClose(10s, &rest));
        EXPECT_EQ(rest, "");
        EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    }
}

TEST_F(WebSocketBridgeTest, TwoTeardownCausesAtOnceGiveOneCloseFrame) {
    auto client = open();
    // The routing proxy drops the connection on "drop" while the client's close follows at once.
    ASSERT_TRUE(client->send(clientFrame(Opcode::text, "drop") + clientFrame(Opcode::close, closePayload(1000, "bye"))));
    auto close = readFrame(*client);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->first, 0x88u);
    EXPECT_TRUE(close->payload == closePayload(1000, "bye") || close->payload == closePayload(1011, "upstream error"))
        << close->payload;
    std::string rest;
    EXPECT_TRUE(client->waitForClose(10s, &rest));
    EXPECT_EQ(rest, "") << "a second close frame";
}

TEST_F(WebSocketBridgeTest, FramesTheClientMayNotSendAreRefusedWithACloseCode) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string payload;
    };
    // The default 16 MiB limit, with a header that announces one byte more and no payload.
    std::string tooLarge("\x82\xff\0\0\0\0\x01\0\0\x01", 10);
    tooLarge += "mask";
    const Case cases[] = {
        {"a frame over 16 MiB", tooLarge, closePayload(1009, "frame too large")},
        {"an unmasked frame", std::string("\x81\x02hi", 4), closePayload(1002, "protocol error")},
        {"a continuation without a message", clientFrame(Opcode::continuation, "x"), closePayload(1002, "protocol error")},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        auto acceptor = loopbackAcceptor(loop);
        auto done = start(loop, bridgeOne(acceptor, connector, "", {}));
        ProxyClient client(acceptor->local_endpoint().port());
        ASSERT_TRUE(client.send(c.bytes));
        expectCloseThenEnd(client, c.payload);
        EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
        ASSERT_TRUE(router.waitFor([&] { return router.closes().size() == i + 1; }, 10s));
        EXPECT_EQ(router.closes()[i].code, c.payload[0] == '\x03' && c.payload[1] == '\xf1' ? 1009 : 1002);
    }
}

TEST_F(WebSocketBridgeTest, AFragmentedMessageOverTheMessageLimitIsRefused) {
    Bridge::Limits limits;
    limits.maxMessageBytes = 1000;
    auto client = open({}, limits);
    ASSERT_TRUE(client->send(clientFrame(Opcode::binary, std::string(600, 'a'), false) +
                             clientFrame(Opcode::continuation, std::string(600, 'b'))));
    expectCloseThenEnd(*client, closePayload(1009, "message too large"));
    EXPECT_TRUE(router.messages().empty());
}

TEST_F(WebSocketBridgeTest, AClientThatDisappearsClosesTheUpstreamWith1001) {
    auto client = open();
    ASSERT_TRUE(client->send(clientFrame(Opcode::text, "last words")));
    ASSERT_TRUE(router.waitFor([this] { return router.messages().size() == 1; }, 10s));
    client->close();
    ASSERT_TRUE(router.waitFor([this] { return router.closes().size() == 1; }, 10s));
    EXPECT_EQ(router.closes()[0].code, 1001);
}

// A client that floods empty frames while a relayed ping waits for the routing proxy (which has
// stopped reading): nothing drains the queue to the upstream, and since every queued frame counts,
// however empty, the bridge stops reading once the queue is full. The client's writes then stall
// instead of the bridge's memory growing.
TEST_F(WebSocketBridgeTest, AFloodOfEmptyFramesStopsBeingReadOnceTheQueueIsFull) {
    const std::pair<const char*, std::string> floods[] = {
        {"empty pings", clientFrame(Opcode::ping, "")},
        {"empty binary frames", clientFrame(Opcode::binary, "")},
        {"empty text frames", clientFrame(Opcode::text, "")},
    };
    for (const auto& [name, frame] : floods) {
        SCOPED_TRACE(name);
        // Its own routing proxy: a released one would no longer hold.
        FakeWebSocketRoutingProxy holding;
        auto holdingConnector = std::make_shared<LiveWebSocketConnector>(holding.base(), store, tokens);
        auto acceptor = loopbackAcceptor(loop);
        auto done = start(loop, bridgeOne(acceptor, holdingConnector, "", {}, 64 * 1024));
        ProxyClient client(acceptor->local_endpoint().port());
        client.setSendBuffer(64 * 1024);
        ASSERT_TRUE(client.send(clientFrame(Opcode::text, "hold") + clientFrame(Opcode::ping, "")));
        ASSERT_TRUE(holding.waitFor([&] { return holding.messages().size() == 1; }, 10s));

        // Up to 8 MiB of empty frames (some 1.4 million), 64 KiB at a time, until a block is not
        // taken within half a second: the bridge takes only its queue's worth, besides what the
        // kernel buffers hold.
        std::string block;
        while (block.size() + frame.size() <= (64u << 10)) block += frame;
        std::size_t taken = 0;
        while (taken < (8u << 20) && client.send(block, 500ms)) taken += block.size();
        EXPECT_LT(taken, 2u << 20) << "the bridge read on";

        // The routing proxy's connection cut ends the bridge without relaying the frames waiting
        // in the kernel buffers.
        client.close();
        holding.stop();
        EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    }
}

// The routing proxy stops reading, so the relayed ping is never answered: once the limit has
// passed the client gets 1011, the routing proxy a close, and the log says why.
TEST_F(WebSocketBridgeTest, AnUnansweredPingEndsTheBridgeWith1011) {
    log::Capture logs;
    Bridge::Limits limits;
    limits.pingAnswer = 300ms;
    auto client = open({}, limits);
    ASSERT_TRUE(client->send(clientFrame(Opcode::text, "hold") + clientFrame(Opcode::ping, "P1")));
    ASSERT_TRUE(router.waitFor([this] { return router.messages().size() == 1; }, 10s));

    auto close = readFrame(*client);
    ASSERT_TRUE(close) << "no close frame";
    EXPECT_EQ(close->first, 0x88u);
    EXPECT_EQ(close->payload, closePayload(1011, "upstream ping timeout"));
    EXPECT_EQ(logs.count("engine: routing proxy did not answer a WebSocket ping for api.openai.com within 0.3 s; "
                         "closing"),
              1u);

    router.release();
    ASSERT_TRUE(router.waitFor([this] { return router.closes().size() == 1; }, 10s));
    EXPECT_EQ(router.closes()[0], (Close{1011, "upstream ping timeout"}));
    ASSERT_TRUE(client->send(clientFrame(Opcode::close, close->payload)));
    EXPECT_TRUE(client->waitForClose(10s));
}

// A client that stops reading while the routing proxy sends it a large message: once a write has
// made no progress for the limit, the bridge ends as for a client that is gone.
TEST_F(WebSocketBridgeTest, AClientThatStopsReadingIsCutAfterTheWriteStallLimit) {
    Bridge::Limits limits;
    limits.writeStall = 300ms;
    auto client = open({}, limits, 64 * 1024);
    client->setReceiveBuffer(4096);
    // The routing proxy echoes it: 4 MiB towards a client that reads nothing.
    ASSERT_TRUE(client->send(clientFrame(Opcode::binary, std::string(4 << 20, 'x'))));
    ASSERT_TRUE(router.waitFor([this] { return router.closes().size() == 1; }, 10s)) << "the bridge did not end";
    EXPECT_EQ(router.closes()[0].code, 1001);
    // (The client's socket is closed too; what the kernel still sends it trickles through its
    // tiny window, so its end is not waited for here.)
    EXPECT_EQ(bridge.wait_for(5s), std::future_status::ready);
}

// Unfinished messages of all bridges share one budget: a message that would take it past the
// limit is refused with 1009 while the others go on.
TEST_F(WebSocketBridgeTest, UnfinishedMessagesOfAllBridgesShareOneBudget) {
    log::Capture logs;
    Bridge::Limits limits;
    limits.messageBudget = std::make_shared<WebSocketMessageBudget>(1000);
    limits.closeWait = 200ms;
    auto first = open({}, limits);
    ASSERT_TRUE(first->send(clientFrame(Opcode::binary, std::string(600, 'a'), false)));
    ASSERT_TRUE(eventually([&] { return limits.messageBudget->used() == 600; })) << limits.messageBudget->used();

    auto acceptor = loopbackAcceptor(loop);
    auto secondDone = start(loop, bridgeOne(acceptor, connector, "", limits));
    ProxyClient second(acceptor->local_endpoint().port());
    ASSERT_TRUE(second.send(clientFrame(Opcode::text, "fits alone ", false) +
                            clientFrame(Opcode::continuation, std::string(600, 'b'), false)));
    expectCloseThenEnd(second, closePayload(1009, "message too large"));
    EXPECT_EQ(secondDone.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(logs.count("WebSocket messages of all connections reached their budget of 1000 bytes; refusing one "
                         "for api.openai.com with 1009"),
              1u);
    EXPECT_EQ(limits.messageBudget->used(), 600u);

    // The first goes on, and its message is whole at the routing proxy.
    ASSERT_TRUE(first->send(clientFrame(Opcode::continuation, std::string(400, 'c'))));
    auto echo = readFrame(*first);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->payload, std::string(600, 'a') + std::string(400, 'c'));
    EXPECT_EQ(limits.messageBudget->used(), 0u);
    ASSERT_TRUE(first->send(clientFrame(Opcode::close, "")));
    expectCloseThenEnd(*first, "");
}

// However a bridge with an unfinished message ends, what it held goes back to the budget.
TEST_F(WebSocketBridgeTest, AnUnfinishedMessageGivesItsBudgetBackHoweverTheBridgeEnds) {
    struct Case {
        const char* name;
        std::string bytes; // what the client sends after its unfinished message; none: it disappears
    };
    const Case cases[] = {
        {"the client disappears", ""},
        {"the client closes", clientFrame(Opcode::close, closePayload(1000, ""))},
        {"a frame the client may not send", std::string("\x81\x02hi", 4)},
        {"the message outgrows its own cap", clientFrame(Opcode::continuation, std::string(300, 'b'), false)},
        {"a frame over the frame limit", clientFrame(Opcode::continuation, std::string(1200, 'b'), false)},
    };
    Bridge::Limits limits;
    limits.maxFrameBytes = 1024;
    limits.maxMessageBytes = 800;
    limits.messageBudget = std::make_shared<WebSocketMessageBudget>(1000);
    limits.closeWait = 200ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto acceptor = loopbackAcceptor(loop);
        auto done = start(loop, bridgeOne(acceptor, connector, "", limits));
        ProxyClient client(acceptor->local_endpoint().port());
        ASSERT_TRUE(client.send(clientFrame(Opcode::binary, std::string(600, 'a'), false)));
        ASSERT_TRUE(eventually([&] { return limits.messageBudget->used() == 600; })) << limits.messageBudget->used();
        if (c.bytes.empty()) {
            client.close();
        } else {
            ASSERT_TRUE(client.send(c.bytes));
            EXPECT_TRUE(client.waitForClose(10s));
        }
        EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(limits.messageBudget->used(), 0u);
    }
}
