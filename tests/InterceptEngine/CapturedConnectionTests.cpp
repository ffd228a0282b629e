// Connections the capture redirects to the engine, in process: the engine's capture listener
// with the original destination supplied by the test instead of the kernel's redirect record,
// so every decision runs without root or nftables. What matters: the client hello decides as a
// CONNECT's host does, the bytes read to decide reach whoever serves the connection, and
// whatever is not intercepted goes to the original destination, never to the server name's.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "VerdaquinCore/InterceptEngine/InterceptEngine.hpp"
#include "tests/support/ProxyClient.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestCA.hpp"
#include "tests/support/TestHTTPServer.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;
using boost::asio::ip::tcp;

namespace {

tcp::endpoint loopback(std::uint16_t port) { return {boost::asio::ip::make_address("127.0.0.1"), port}; }

} // namespace

class CapturedConnectionTest : public ::testing::Test {
protected:
    TempDir dir;
    TestCA originCA;
    std::string originCAFile = (dir.path() / "origin-ca.pem").string();
    // Where the captured client "was going": the origin the kernel would name.
    TestHTTPServer destination{originCA.serverContext({"api.anthropic.com", "www.example.org"}),
                               [](const RecordedRequest& r) { return Response::text(200, "destination " + r.target); }};
    // Where the names in the clients' hellos lead: never where a captured splice goes.
    TestHTTPServer named{originCA.serverContext({"api.anthropic.com", "www.example.org"}),
                         [](const RecordedRequest& r) { return Response::text(200, "named " + r.target); }};
    std::mutex lock;
    // Captured connections go to port 443; the engine's connect-to sends that address on to the
    // test's destination server.
    std::optional<tcp::endpoint> original = loopback(443);
    std::shared_ptr<InterceptEngine> engine;
    std::uint16_t port = 0;

    CapturedConnectionTest() { originCA.writeCA(originCAFile); }
    ~CapturedConnectionTest() override {
        if (engine) engine->stop();
    }

    void start(std::chrono::milliseconds helloLimit = 10s) {
        EngineConfiguration configuration(dir.path() / "state", "https://127.0.0.1:9");
        configuration.refreshesRules = false;
        configuration.extraCAFiles = {originCAFile};
        configuration.connectTo = {named.connectTo("api.anthropic.com"), named.connectTo("www.example.org"),
                                   destination.connectTo("127.0.0.1")};
        configuration.acceptsCaptured = true;
        // The kernel knows the test's client sockets as connected to the listener, not to the
        // destinations supplied here, so whose they are cannot be asked (the capture tests in
        // namespaces cover that).
        configuration.allowOtherUsers = true;
        configuration.limits.tlsHandshake = helloLimit;
        configuration.capturedDestination = [this](const tcp::socket&) {
            std::lock_guard<std::mutex> guard(lock);
            return original;
        };
        engine = InterceptEngine::create(configuration);
        engine->start();
        port = engine->captureListenerPorts().ipv4;
        ASSERT_NE(port, 0);
    }
    std::string rootCAFile() const { return (dir.path() / "state" / "ca-cert.pem").string(); }

    /// GET `path` over TLS to `serverName` through the capture listener; the body, or what failed.
    std::string get(const std::string& serverName, const std::string& caFile, const std::string& path,
                    const std::string& alpn = "http/1.1") {
        ProxyClient client(port);
        if (!client.startTLS(serverName, caFile, alpn)) return "(no TLS)";
        if (!client.send("GET " + path + " HTTP/1.1\r\nHost: " + serverName + "\r\n\r\n")) return "(not sent)";
        auto answer = client.readResponse();
        return answer ? answer->body : "(no answer)";
    }
};

// A covered name is intercepted: only our root verifies the leaf, and the request goes on as an
// intercepted one does (direct here, to where the name leads). An uncovered name is spliced to
// the original destination with its own certificate, even though the name leads elsewhere; so
// is a covered name whose client offers only h2, which interception does not speak.
TEST_F(CapturedConnectionTest, TheHelloDecidesAndSplicesGoToTheOriginalDestination) {
    start();
    struct Case {
        const char* what;
        std::string serverName;
        bool ourRoot;
        std::string alpn;
        std::string body;
    };
    const Case cases[] = {
        {"covered: intercepted", "api.anthropic.com", true, "http/1.1", "named /v1/models"},
        {"uncovered: spliced to the destination", "www.example.org", false, "http/1.1", "destination /v1/models"},
        {"covered, h2 only: spliced to the destination", "api.anthropic.com", false, "h2", "destination /v1/models"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(get(c.serverName, c.ourRoot ? rootCAFile() : originCAFile, "/v1/models", c.alpn), c.body);
    }
    // The splice names the host of the hello in its access line, but dials the address.
    EXPECT_EQ(destination.requests().size(), 2u);
}

// A client that sends no hello in time (a protocol whose server speaks first) is spliced to its
// destination with whatever it sent; one that sends bytes that are no TLS at all is spliced with
// them at once.
TEST_F(CapturedConnectionTest, ClientsWithoutAHelloGoThroughUntouched) {
    TestHTTPServer plain([](const RecordedRequest& r) { return Response::text(200, "plain " + r.target); });
    {
        std::lock_guard<std::mutex> guard(lock);
        original = loopback(plain.port());
    }
    start(300ms);
    ProxyClient notTLS(port);
    ASSERT_TRUE(notTLS.send("GET /not-tls HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto answer = notTLS.readResponse(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "plain /not-tls");

    ProxyClient quiet(port);
    std::string nothing;
    // Within the hello limit nothing has gone anywhere yet: the client still waits on us.
    EXPECT_EQ(quiet.readSome(nothing, 100ms), ProxyClient::ReadResult::timedOut);
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(quiet.send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto late = quiet.readResponse(5s);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->body, "plain /late");
}

// A connection made straight to the capture listener, not redirected there, has no destination
// of its own: it is closed, never relayed back to the listener.
TEST_F(CapturedConnectionTest, AConnectionThatWasNotRedirectedIsClosed) {
    start();
    {
        std::lock_guard<std::mutex> guard(lock);
        original.reset();
    }
    ProxyClient unknown(port);
    EXPECT_TRUE(unknown.waitForClose(2s));
    {
        std::lock_guard<std::mutex> guard(lock);
        original = loopback(port);
    }
    ProxyClient toItself(port);
    EXPECT_TRUE(toItself.waitForClose(2s));
    EXPECT_EQ(destination.requests().size(), 0u);
}
