#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "VerdaquinCore/Support/Log.hpp"
#include "VerdaquinCore/InterceptEngine/ClientHello.hpp"
#include "extension/TransparentProxyProvider.hpp"
#include "tests/extension/FlowTestSupport.hpp"
#include "tests/support/TempDir.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;

namespace {

// Covered by the built-in rules (and so permitted by a root issued for them); the other is not.
const std::string covered = "api.openai.com";
const std::string uncovered = "uncovered.example";

std::string clientHello(const char* serverName) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    if (serverName) SSL_set_tlsext_host_name(ssl, serverName);
    SSL_connect(ssl);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<std::size_t>(size));
    SSL_free(ssl);
    SSL_CTX_free(context);
    return hello;
}

class ProviderTest : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<TransparentProxyProvider> provider;
    int enginesBuilt = 0;

    ProviderTest() {
        TransparentProxyProvider::Options options;
        options.makeEngine = [this] {
            ++enginesBuilt;
            EngineConfiguration configuration(dir.path() / "state", "https://proxy.invalid");
            configuration.refreshesRules = false;
            configuration.eventLoopThreads = 2;
            return InterceptEngine::create(configuration);
        };
        options.connectTimeout = 5s;
        provider = TransparentProxyProvider::create(std::move(options));
    }
    ~ProviderTest() override {
        stop();
        provider.reset();
    }

    void start() {
        std::promise<std::optional<std::string>> done;
        provider->startProxy([&](std::optional<std::string> error) { done.set_value(error); });
        ASSERT_EQ(done.get_future().get(), std::nullopt);
        ASSERT_TRUE(provider->enginePort());
    }
    void stop() {
        std::promise<void> done;
        provider->stopProxy([&] { done.set_value(); });
        done.get_future().wait();
    }
    std::string message(const std::string& bytes) {
        std::promise<std::optional<std::string>> done;
        provider->handleAppMessage(bytes, [&](std::optional<std::string> answer) { done.set_value(answer); });
        return done.get_future().get().value_or("(none)");
    }
    static std::shared_ptr<MemoryTCPFlow> namedFlow(const std::string& host, const std::string& port = "443") {
        return std::make_shared<MemoryTCPFlow>(FlowEndpoint{"127.0.0.1", port}, host);
    }
};

std::shared_ptr<MemoryTCPFlow> addressFlow443() {
    return std::make_shared<MemoryTCPFlow>(FlowEndpoint{"127.0.0.1", "443"});
}

} // namespace

TEST_F(ProviderTest, TCPFlowDecisions) {
    start();
    const struct {
        const char* name;
        std::shared_ptr<AppProxyFlow> flow;
        bool taken;
    } cases[] = {
        {"port 80", namedFlow(covered, "80"), false},
        {"port 8443", namedFlow(covered, "8443"), false},
        {"port text that is no number", namedFlow(covered, "https"), false},
        {"no host endpoint", std::make_shared<MemoryTCPFlow>(std::nullopt, covered), false},
        {"an uncovered host", namedFlow(uncovered), false},
        {"a covered host", namedFlow(covered), true},
        {"known by address only", addressFlow443(), true},
        {"not a TCP flow", std::make_shared<MemoryUDPFlow>(covered), false},
    };
    for (const auto& c : cases) EXPECT_EQ(provider->handleNewFlow(c.flow), c.taken) << c.name;
}

TEST_F(ProviderTest, FlowsWithAHostNameAreTakenOnlyWhileRunning) {
    EXPECT_FALSE(provider->handleNewFlow(namedFlow(covered)));
    // A message creates the engine, which answers, but flows still are not taken.
    EXPECT_NE(message(R"({"type":"caCertificate","v":1})").find("\"pem\""), std::string::npos);
    EXPECT_EQ(enginesBuilt, 1);
    EXPECT_FALSE(provider->enginePort());
    EXPECT_FALSE(provider->handleNewFlow(namedFlow(covered)));
    start();
    EXPECT_EQ(enginesBuilt, 1);
    EXPECT_TRUE(provider->handleNewFlow(namedFlow(covered)));
    stop();
    EXPECT_FALSE(provider->enginePort());
    EXPECT_FALSE(provider->handleNewFlow(namedFlow(covered)));
    // After the stop a message builds a new, unstarted engine.
    EXPECT_EQ(message(R"({"type":"hello","v":1})"), R"({"engineRunning":false,"type":"hello","v":1,"version":1})");
    EXPECT_EQ(enginesBuilt, 2);
}

TEST_F(ProviderTest, UDPFlowsToInterceptedHostsAreTakenAndClosed) {
    start();
    auto intercepted = std::make_shared<MemoryUDPFlow>(covered);
    EXPECT_TRUE(provider->handleNewUDPFlow(intercepted, {"192.0.2.2", "443"}));
    std::mutex mutex;
    std::condition_variable never;
    EXPECT_TRUE(waitUntil(mutex, never, [&] { return intercepted->closedBothWays(); }));
    for (auto host : {std::optional<std::string>(uncovered), std::optional<std::string>()}) {
        auto flow = std::make_shared<MemoryUDPFlow>(host);
        EXPECT_FALSE(provider->handleNewUDPFlow(flow, {"192.0.2.2", "443"}));
        EXPECT_FALSE(flow->opened());
    }
    stop();
    EXPECT_FALSE(provider->handleNewUDPFlow(std::make_shared<MemoryUDPFlow>(covered), {"192.0.2.2", "443"}));
}

TEST_F(ProviderTest, MessagesReachNoEngineWhenItCannotBeBuilt) {
    TransparentProxyProvider::Options options;
    options.makeEngine = []() -> std::shared_ptr<InterceptEngine> { throw std::runtime_error("broken"); };
    auto broken = TransparentProxyProvider::create(std::move(options));
    log::Capture logged;
    std::promise<std::optional<std::string>> answer;
    broken->handleAppMessage(R"({"type":"status","v":1})", [&](std::optional<std::string> a) { answer.set_value(a); });
    EXPECT_EQ(answer.get_future().get(), R"({"message":"engine not running","type":"error","v":1})");
    EXPECT_TRUE(logged.contains("engine could not be created: "));
    // The start goes on without an engine and reports only the settings' outcome.
    std::promise<std::optional<std::string>> started;
    broken->startProxy([&](std::optional<std::string> e) { started.set_value(e); });
    EXPECT_EQ(started.get_future().get(), std::nullopt);
    EXPECT_TRUE(logged.contains("engine failed to start: "));
    EXPECT_FALSE(broken->enginePort());
}

TEST_F(ProviderTest, SettingsFailureIsReportedAndTheDeclaredRulesAreThePort443Ones) {
    TransparentProxyProvider::Options options;
    options.makeEngine = [this] {
        EngineConfiguration configuration(dir.path() / "state2", "https://proxy.invalid");
        configuration.refreshesRules = false;
        return InterceptEngine::create(configuration);
    };
    TransparentProxyNetworkSettings applied;
    options.applySettings = [&](const TransparentProxyNetworkSettings& s) -> std::optional<std::string> {
        applied = s;
        return "no capture here";
    };
    auto other = TransparentProxyProvider::create(std::move(options));
    log::Capture logged;
    std::promise<std::optional<std::string>> started;
    other->startProxy([&](std::optional<std::string> e) { started.set_value(e); });
    EXPECT_EQ(started.get_future().get(), "no capture here");
    EXPECT_TRUE(logged.contains("setTunnelNetworkSettings failed: no capture here"));
    ASSERT_EQ(applied.includedNetworkRules.size(), 4u);
    using P = NetworkRule::Protocol;
    EXPECT_EQ(applied.includedNetworkRules[0], (NetworkRule{"0.0.0.0", "443", 0, P::tcp}));
    EXPECT_EQ(applied.includedNetworkRules[3], (NetworkRule{"::", "443", 0, P::udp}));
    std::promise<void> stopped;
    other->stopProxy([&] { stopped.set_value(); });
    stopped.get_future().wait();
}

// Flows to port 443 that the provider relays directly: their destination is a server on
// 127.0.0.N:443 (binding it needs root or CAP_NET_BIND_SERVICE).
class AddressFlowTest : public ProviderTest {
protected:
    int nextAddress = 2;
    std::unique_ptr<LoopbackServer> destination443(LoopbackServer::Handler handler = [](LoopbackServer::Connection& c) {
        c.drain();
    }) {
        address = "127.0.0." + std::to_string(nextAddress++);
        auto server = std::make_unique<LoopbackServer>(std::move(handler), address.c_str(), 443);
        if (!server->listening()) return nullptr;
        return server;
    }
    std::shared_ptr<MemoryTCPFlow> flowTo443(std::optional<std::string> host = std::nullopt) {
        return std::make_shared<MemoryTCPFlow>(FlowEndpoint{address, "443"}, std::move(host));
    }
    std::string address;
};

#define DESTINATION_OR_SKIP(name)                                                                                     \
    auto name = destination443();                                                                                     \
    if (!name) GTEST_SKIP() << "cannot listen on " << address << ":443 (needs root or CAP_NET_BIND_SERVICE)"

TEST_F(AddressFlowTest, ClientHelloInSeveralReadsNamingACoveredHostGoesThroughTheEngine) {
    start();
    DESTINATION_OR_SKIP(destination);
    auto flow = flowTo443();
    ASSERT_TRUE(provider->handleNewFlow(flow));
    const std::string hello = clientHello(covered.c_str());
    ASSERT_TRUE(flow->waitFor([&] { return flow->readWaiting(); }));
    EXPECT_EQ(flow->opens(), 1);
    flow->push(hello.substr(0, 3));
    flow->push(hello.substr(3, 100));
    flow->push(hello.substr(103));
    // The engine answered the client hello it got right after its CONNECT answer: a TLS
    // handshake record (its server hello) reaches the client.
    ASSERT_TRUE(flow->waitFor([&] { return flow->written().size() >= 5; }));
    EXPECT_EQ(flow->written().substr(0, 2), std::string("\x16\x03", 2));
    EXPECT_EQ(destination->connections(), 0u);
}

TEST_F(AddressFlowTest, OtherFlowsAreRelayedDirectlyWithTheBufferedBytesFirst) {
    start();
    std::string oversized = std::string("\x16\x03\x01\xff\xff\x01\x00\xff\xfb", 9);
    oversized.resize(ClientHello::maxBufferedBytes, 'z');
    const struct {
        const char* name;
        std::vector<std::string> reads;
    } cases[] = {
        {"a client hello naming an uncovered host", {clientHello(uncovered.c_str())}},
        {"a client hello without a server name", {clientHello(nullptr)}},
        {"a first record that is no handshake", {"GET / HTTP/1.1\r\n\r\n"}},
        {"16384 bytes without a complete record",
         {oversized.substr(0, 5000), oversized.substr(5000, 5000), oversized.substr(10000)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DESTINATION_OR_SKIP(destination);
        auto flow = flowTo443();
        ASSERT_TRUE(provider->handleNewFlow(flow));
        std::string sent;
        for (const auto& read : c.reads) {
            ASSERT_TRUE(flow->waitFor([&] { return flow->readWaiting(); }));
            flow->push(read);
            sent += read;
        }
        ASSERT_TRUE(destination->waitFor([&] { return destination->received() == sent; }))
            << destination->received().size();
        ASSERT_TRUE(flow->waitFor([&] { return flow->readWaiting(); }));
        flow->push("later");
        EXPECT_TRUE(destination->waitFor([&] { return destination->received() == sent + "later"; }));
        flow->end();
    }
}

TEST_F(AddressFlowTest, FlowThatFailsToOpenOrEndsEarlyIsClosed) {
    start();
    DESTINATION_OR_SKIP(destination);
    auto unopenable = flowTo443();
    unopenable->failOpenWith(boost::asio::error::access_denied);
    ASSERT_TRUE(provider->handleNewFlow(unopenable));
    EXPECT_TRUE(unopenable->waitFor([&] { return unopenable->readClosed() && unopenable->writeClosed(); }));

    auto silent = flowTo443();
    ASSERT_TRUE(provider->handleNewFlow(silent));
    ASSERT_TRUE(silent->waitFor([&] { return silent->readWaiting(); }));
    silent->push("\x16\x03");
    ASSERT_TRUE(silent->waitFor([&] { return silent->readWaiting(); }));
    silent->end();
    EXPECT_TRUE(silent->waitFor([&] { return silent->readClosed() && silent->writeClosed(); }));
    EXPECT_EQ(destination->connections(), 0u);
}

// The provider thinks the engine runs, but its listener is gone: taken flows still arrive,
// relayed directly.
TEST_F(AddressFlowTest, WithTheEngineStoppedTakenFlowsAreRelayedDirectly) {
    start();
    provider->currentOrNewEngine()->stop();
    DESTINATION_OR_SKIP(destination);
    const std::string hello = clientHello(covered.c_str());

    // Named: taken into the engine relay, which falls back.
    auto named = flowTo443(covered);
    ASSERT_TRUE(provider->handleNewFlow(named));
    ASSERT_TRUE(named->waitFor([&] { return named->readWaiting(); }));
    named->push(hello);
    ASSERT_TRUE(destination->waitFor([&] { return destination->received(0) == hello; }));
    named->end();

    // Known by address: its client hello names a covered host, so it goes to the engine relay,
    // which falls back with the buffered bytes.
    auto addressed = flowTo443();
    ASSERT_TRUE(provider->handleNewFlow(addressed));
    ASSERT_TRUE(addressed->waitFor([&] { return addressed->readWaiting(); }));
    addressed->push(hello);
    ASSERT_TRUE(destination->waitFor([&] { return destination->received(1) == hello; }));
    ASSERT_TRUE(addressed->waitFor([&] { return addressed->readWaiting(); }));
    addressed->push("data");
    EXPECT_TRUE(destination->waitFor([&] { return destination->received(1) == hello + "data"; }));
}
