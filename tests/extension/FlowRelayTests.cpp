#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "extension/FlowRelay.hpp"
#include "tests/extension/FlowTestSupport.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;

namespace {

const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";

class FlowRelayTest : public ::testing::Test {
protected:
    std::shared_ptr<int> owner = std::make_shared<int>(0);

    FlowRelayContext context() {
        FlowRelayContext c;
        c.owner = owner;
        c.connectTimeout = 5s;
        return c;
    }

    static std::shared_ptr<MemoryTCPFlow> flowTo(const LoopbackServer& server) {
        return std::make_shared<MemoryTCPFlow>(FlowEndpoint{"127.0.0.1", server.portText()});
    }
};

// A direct destination that answers "reply:" and each block it receives.
LoopbackServer::Handler echoWithPrefix() {
    return [](LoopbackServer::Connection& c) {
        for (;;) {
            auto data = c.readSome();
            if (data.empty()) return;
            c.write("reply:" + data);
        }
    };
}

} // namespace

TEST(FlowRelayConnect, RequestNamesTheHostAsGivenOnPort443) {
    EXPECT_EQ(FlowRelay::connectRequest("API.openai.com"), "CONNECT API.openai.com:443 HTTP/1.1\r\n\r\n");
    // The engine splits host and port at the last colon: no brackets.
    EXPECT_EQ(FlowRelay::connectRequest("2001:db8::1"), "CONNECT 2001:db8::1:443 HTTP/1.1\r\n\r\n");
}

TEST(FlowRelayConnect, AcceptsOnlyStatusesFrom200To299) {
    const struct {
        const char* head;
        bool accepted;
    } cases[] = {
        {"HTTP/1.1 200 Connection Established", true},
        {"HTTP/1.1 200", true},
        {"HTTP/1.0 299 Whatever\r\nX: 1", true},
        {"HTTP/1.1    204   spaced", true},
        {"  HTTP/1.1 200 leading spaces", true},
        {"HTTP/1.1 0200 leading zero", true},
        {"HTTP/1.1 199 Almost", false},
        {"HTTP/1.1 300 Multiple", false},
        {"HTTP/1.1 405 Method Not Allowed", false},
        {"HTTP/1.1 502 Bad Gateway", false},
        {"HTTP/1.1 -200 Negative", false},
        {"HTTP/1.1 +200 Signed", false},
        {"HTTP/1.1 2OO Letters", false},
        {"HTTP/1.1 99999999999999999999999 Overflow", false},
        {"HTTP/1.1", false},
        {"", false},
        {"HTTP/1.1\t200 tab", false},
        {"HTTP/1.1\r\n200 on the next line", false},
        {"\xff\xfe 200 not UTF-8 before", true},
    };
    for (const auto& c : cases) EXPECT_EQ(FlowRelay::acceptsConnect(c.head), c.accepted) << c.head;
}

// The answer comes in two receives with client-stream bytes behind it: those reach the flow
// before anything later from the engine, and the buffered client bytes reach the engine right
// after the CONNECT, before anything newer from the flow.
TEST_F(FlowRelayTest, EngineAnswerAcrossReadsLeftoverFirstBufferedBytesFirst) {
    LoopbackServer engine([](LoopbackServer::Connection& c) {
        if (!c.readUntil("\r\n\r\n")) return;
        c.write("HTTP/1.1 200 Conn");
        std::this_thread::sleep_for(50ms);
        c.write("ection Established\r\n\r\nEARLY");
        if (!c.readUntil("more")) return;
        c.write("LATER");
        c.drain();
    });
    LoopbackServer direct;
    auto flow = flowTo(direct);
    FlowRelay::startEngineRelay(context(), flow, *flow->remoteEndpoint(), "api.openai.com", engine.port(), true,
                                "CLIENTHELLO");
    ASSERT_TRUE(engine.waitFor([&] { return engine.received(0).find("CLIENTHELLO") != std::string::npos; }));
    flow->push("more");
    ASSERT_TRUE(flow->waitFor([&] { return flow->written() == "EARLYLATER"; })) << flow->written();
    EXPECT_EQ(engine.received(0), "CONNECT api.openai.com:443 HTTP/1.1\r\n\r\nCLIENTHELLOmore");
    EXPECT_EQ(flow->opens(), 0); // it was open already
    EXPECT_EQ(direct.connections(), 0u);

    // The client ends: the engine connection is cancelled, which ends the other direction too.
    EXPECT_FALSE(flow->writeClosed());
    flow->end();
    EXPECT_TRUE(flow->waitFor([&] { return flow->writeClosed(); }));
}

TEST_F(FlowRelayTest, UnopenedFlowIsOpenedOnceTheEngineAccepts) {
    LoopbackServer engine([](LoopbackServer::Connection& c) {
        if (!c.readUntil("\r\n\r\n")) return;
        c.write(established);
        c.write("from engine");
        c.drain();
    });
    LoopbackServer direct;
    auto flow = std::make_shared<MemoryTCPFlow>(FlowEndpoint{"127.0.0.1", direct.portText()}, "api.openai.com");
    FlowRelay::startEngineRelay(context(), flow, *flow->remoteEndpoint(), "api.openai.com", engine.port(), false, {});
    ASSERT_TRUE(flow->waitFor([&] { return flow->written() == "from engine"; }));
    EXPECT_EQ(flow->opens(), 1);
    flow->push("to engine");
    EXPECT_TRUE(engine.waitFor([&] { return engine.received(0).ends_with("to engine"); }));
}

// Every failure before the copying starts turns the relay into a direct one, with the buffered
// bytes first and the flow's later data after them.
TEST_F(FlowRelayTest, EngineFailuresBeforeCopyingFallBackToADirectRelay) {
    const struct {
        const char* name;
        LoopbackServer::Handler engine; // null: nothing listens
    } cases[] = {
        {"engine not listening", nullptr},
        {"status 405",
         [](LoopbackServer::Connection& c) {
             if (c.readUntil("\r\n\r\n")) c.write("HTTP/1.1 405 Method Not Allowed\r\n\r\n");
             c.drain();
         }},
        {"closed before a complete answer",
         [](LoopbackServer::Connection& c) {
             if (c.readUntil("\r\n\r\n")) c.write("HTTP/1.1 200 Connection Est");
         }},
        {"closed without a word", [](LoopbackServer::Connection& c) { (void)c.readSome(); }},
        {"unreadable status line",
         [](LoopbackServer::Connection& c) {
             if (c.readUntil("\r\n\r\n")) c.write("nonsense\r\n\r\n");
             c.drain();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<LoopbackServer> engine;
        std::uint16_t enginePort = closedLoopbackPort();
        if (c.engine) {
            engine = std::make_unique<LoopbackServer>(c.engine);
            enginePort = engine->port();
        }
        LoopbackServer direct(echoWithPrefix());
        auto flow = flowTo(direct);
        FlowRelay::startEngineRelay(context(), flow, *flow->remoteEndpoint(), "api.openai.com", enginePort, true,
                                    "HELLO");
        ASSERT_TRUE(flow->waitFor([&] { return flow->written() == "reply:HELLO"; })) << flow->written();
        flow->push("DATA");
        EXPECT_TRUE(flow->waitFor([&] { return flow->written() == "reply:HELLOreply:DATA"; })) << flow->written();
        EXPECT_EQ(direct.received(0), "HELLODATA");
        EXPECT_EQ(flow->opens(), 0);
        flow->end();
    }
}

TEST_F(FlowRelayTest, FallbackOpensAnUnopenedFlow) {
    LoopbackServer direct(echoWithPrefix());
    auto flow = flowTo(direct);
    FlowRelay::startEngineRelay(context(), flow, *flow->remoteEndpoint(), "x.test", closedLoopbackPort(), false, {});
    ASSERT_TRUE(flow->waitFor([&] { return flow->opens() == 1 && flow->readWaiting(); }));
    flow->push("ping");
    EXPECT_TRUE(flow->waitFor([&] { return flow->written() == "reply:ping"; }));
}

TEST_F(FlowRelayTest, FlowThatCannotBeOpenedIsClosedWithoutFallback) {
    LoopbackServer engine([](LoopbackServer::Connection& c) {
        if (c.readUntil("\r\n\r\n")) c.write(established);
        c.drain();
    });
    LoopbackServer direct;
    auto flow = flowTo(direct);
    flow->failOpenWith(boost::asio::error::connection_refused);
    FlowRelay::startEngineRelay(context(), flow, *flow->remoteEndpoint(), "x.test", engine.port(), false, {});
    ASSERT_TRUE(flow->waitFor([&] { return flow->readClosed() && flow->writeClosed(); }));
    // The engine connection is cancelled; no direct connection is tried.
    EXPECT_TRUE(engine.waitFor([&] { return engine.connections() == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(direct.connections(), 0u);

    auto directFlow = flowTo(direct);
    directFlow->failOpenWith(boost::asio::error::connection_refused);
    FlowRelay::startDirectRelay(context(), directFlow, *directFlow->remoteEndpoint(), false, {});
    EXPECT_TRUE(directFlow->waitFor([&] { return directFlow->readClosed() && directFlow->writeClosed(); }));
}

TEST_F(FlowRelayTest, DirectRelayThatCannotConnectClosesTheFlow) {
    const struct {
        const char* name;
        FlowEndpoint endpoint;
    } cases[] = {
        {"nothing listens", {"127.0.0.1", std::to_string(closedLoopbackPort())}},
        {"port is not a number", {"127.0.0.1", "https"}},
        {"port is empty", {"127.0.0.1", ""}},
        {"port is negative", {"127.0.0.1", "-443"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto flow = std::make_shared<MemoryTCPFlow>(c.endpoint);
        FlowRelay::startDirectRelay(context(), flow, c.endpoint, false, "HELLO");
        EXPECT_TRUE(flow->waitFor([&] { return flow->readClosed() && flow->writeClosed(); }));
        EXPECT_EQ(flow->opens(), 0);
    }
}

TEST_F(FlowRelayTest, ServerEndClosesTheFlowsWriteSide) {
    LoopbackServer direct([](LoopbackServer::Connection& c) {
        c.readUntil("bye");
        c.write("last words");
    });
    auto flow = flowTo(direct);
    FlowRelay::startDirectRelay(context(), flow, *flow->remoteEndpoint(), true, "bye");
    ASSERT_TRUE(flow->waitFor([&] { return flow->writeClosed(); }));
    EXPECT_EQ(flow->written(), "last words");
}

TEST_F(FlowRelayTest, FailedLeftoverWriteClosesTheFlowsReadSide) {
    LoopbackServer engine([](LoopbackServer::Connection& c) {
        if (c.readUntil("\r\n\r\n")) c.write(established + "LEFTOVER");
        c.drain();
    });
    LoopbackServer direct;
    auto flow = flowTo(direct);
    flow->failWrites();
    FlowRelay::startEngineRelay(context(), flow, *flow->remoteEndpoint(), "x.test", engine.port(), true, {});
    EXPECT_TRUE(flow->waitFor([&] { return flow->readClosed(); }));
    EXPECT_EQ(direct.connections(), 0u);
}

// Once the owner is gone the relay goes no further.
TEST_F(FlowRelayTest, StopsWhenTheOwnerIsGone) {
    LoopbackServer direct(echoWithPrefix());
    auto flow = flowTo(direct);
    FlowRelay::startDirectRelay(context(), flow, *flow->remoteEndpoint(), true, {});
    ASSERT_TRUE(flow->waitFor([&] { return flow->readWaiting(); }));
    owner.reset();
    flow->push("after");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(direct.received(), "");
}
