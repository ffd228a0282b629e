// dispatch over a real TLS connection on loopback, with a scripted upstream transport in place of
// the routing proxy and the origin: what the client receives byte for byte, which way the request
// went, the counters and notices, and the access line.

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VerdaquinCore/HTTP/RequestBody.hpp"
#include "VerdaquinCore/HTTPClient/URLError.hpp"
#include "VerdaquinCore/InterceptEngine/AccessWords.hpp"
#include "VerdaquinCore/InterceptEngine/ClientChannel.hpp"
#include "VerdaquinCore/InterceptEngine/Dispatch.hpp"
#include "VerdaquinCore/InterceptEngine/LoopContext.hpp"
#include "VerdaquinCore/InterceptEngine/RequestParser.hpp"
#include "VerdaquinCore/Support/Log.hpp"
#include "tests/Account/PlatformTestSupport.hpp"
#include "tests/support/ProxyClient.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestCA.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

const std::string kHost = "api.example.test";

/// One scripted answer: its head, then body pieces, then either its end or a failure midway.
struct Script {
    int status = 200;
    HTTPHeaders headers;
    std::vector<std::string> pieces;
    bool cutAfterPieces = false;
    UpstreamRoute route = UpstreamRoute::routingProxy;
};

class ScriptedStream : public HTTPStream {
public:
    explicit ScriptedStream(const Script& script) : pieces_(script.pieces.begin(), script.pieces.end()) {
        head_.status = script.status;
        head_.headers = script.headers;
        cut_ = script.cutAfterPieces;
    }
    const HTTPResponseHead& head() const override { return head_; }
    asio::awaitable<std::optional<std::string>> next() override {
        if (pieces_.empty()) {
            if (cut_) throw URLError(URLError::networkConnectionLost);
            co_return std::nullopt;
        }
        std::string piece = std::move(pieces_.front());
        pieces_.pop_front();
        co_return piece;
    }
    bool ready() const override { return true; }

private:
    HTTPResponseHead head_;
    std::deque<std::string> pieces_;
    bool cut_ = false;
};

/// The routing proxy and the origin as scripts; either may instead throw (no script).
class ScriptedUpstreams : public Upstreams {
public:
    std::optional<Script> routingProxy, origin;
    std::vector<std::string> calls;
    std::vector<UpstreamRequest> received;

    asio::awaitable<UpstreamResponse> sendViaRoutingProxy(std::shared_ptr<const UpstreamRequest> request,
                                                          UpstreamCall) override {
        calls.push_back("routing proxy");
        received.push_back(*request);
        if (!routingProxy) throw URLError(URLError::cannotConnectToHost);
        co_return answer(*routingProxy);
    }
    asio::awaitable<UpstreamResponse> sendDirect(std::shared_ptr<const UpstreamRequest> request,
                                                 UpstreamCall) override {
        calls.push_back("origin");
        received.push_back(*request);
        if (!origin) throw URLError(URLError::cannotConnectToHost);
        co_return answer(*origin);
    }

private:
    static UpstreamResponse answer(const Script& script) {
        UpstreamResponse response;
        response.status = script.status;
        response.route = script.route;
        response.headers = script.headers;
        response.body = std::make_unique<ScriptedStream>(script);
        return response;
    }
};

class FixedPolicy : public ConnectionPolicy {
public:
    InterceptDecision choice = InterceptDecision::route;
    bool shouldIntercept(std::string_view) const override { return true; }
    InterceptDecision decision(std::string_view, std::string_view, std::string_view) const override { return choice; }
    std::shared_ptr<asio::ssl::context> serverContext(const std::string&) override { return nullptr; }
    std::optional<DeviceSession> loadSession() const override { return DeviceSession{}; }
    bool refreshesRules() const override { return false; }
    void startRulesRefresh() override {}
};

class RecordingTelemetry : public ConnectionTelemetry {
public:
    EngineStats counters;
    std::vector<EngineNotice::Kind> notices;
    int routeFailures = 0;
    EngineStats& stats() override { return counters; }
    void recordRouted() override { counters.recordRouted(); }
    void recordRouteFailure(const std::exception_ptr&) override { ++routeFailures; }
    void note(const EngineNotice& notice) override { notices.push_back(notice.kind); }
    Clock::TimePoint now() const override { return Clock::system()->now(); }
};

// Accepts one client, serves its TLS handshake, then runs dispatch once with `request`.
asio::awaitable<bool> serveOne(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<asio::ssl::context> tls,
                               LoopContext* context, ParsedRequest request) {
    tcp::socket socket = co_await acceptor->async_accept(asio::use_awaitable);
    ClientChannel channel(std::move(socket), std::string(), std::move(tls), 10s, context->clientWaits());
    co_await channel.stream().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    const bool keepOpen = co_await dispatch(*context, std::move(request), kHost, channel);
    channel.close();
    co_return keepOpen;
}

// The request as the front hands it to dispatch: parsed from `raw`, its body attached.
ParsedRequest frontRequest(const std::string& raw) {
    RequestParser parser;
    RequestParser::Result result = parser.feed(raw);
    EXPECT_EQ(result.event, RequestParser::Event::head) << raw;
    std::string body;
    std::string_view rest = std::string_view(raw).substr(result.consumed);
    for (;;) {
        result = parser.feed(rest);
        rest.remove_prefix(result.consumed);
        if (result.event == RequestParser::Event::body) body += result.body;
        if (result.event != RequestParser::Event::body) break;
    }
    EXPECT_EQ(result.event, RequestParser::Event::messageComplete) << raw;
    return parser.head().parsedRequest(body.empty() ? nullptr : RequestBody::fromBytes(body));
}

struct Case {
    const char* name;
    InterceptDecision choice;
    std::string request;
    std::optional<Script> routingProxy, origin;
    /// Exactly what the client receives before the connection closes.
    std::string received;
    bool keepOpen;
    std::vector<std::string> calls;
    EngineStats::Snapshot counters;
    std::vector<EngineNotice::Kind> notices;
    /// The access line up to the bytes sent down (which are those received).
    std::string access;
    int routeFailures = 0;
};

const std::string kPost = "POST /v1/messages?beta=1 HTTP/1.1\r\nHost: api.example.test\r\nContent-Length: 5\r\n\r\nhello";

} // namespace

class DispatchTest : public ::testing::Test {
protected:
    DispatchTest() {
        ca.writeCA(caFile);
        log::setQuiet(true);
    }
    ~DispatchTest() override { log::setQuiet(false); }

    struct Run {
        bool keepOpen = false;
        std::string received;
    };

    Run run(const Case& c) {
        auto upstreams = std::make_shared<ScriptedUpstreams>();
        upstreams->routingProxy = c.routingProxy;
        upstreams->origin = c.origin;
        this->upstreams = upstreams;
        policy.choice = c.choice;
        telemetry = std::make_unique<RecordingTelemetry>();
        ConnectionTransports transports;
        transports.upstreams = upstreams;
        std::unique_ptr<LoopContext> context;
        loop.runSync([&] {
            context = std::make_unique<LoopContext>(loop.executor(), nullptr, policy, transports, *telemetry, limits);
        });
        auto acceptor = std::make_shared<tcp::acceptor>(loop.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const auto port = acceptor->local_endpoint().port();
        std::promise<bool> served;
        asio::co_spawn(loop.context(), serveOne(acceptor, tls, context.get(), frontRequest(c.request)),
                       [&served](std::exception_ptr error, bool keepOpen) {
                           if (error) served.set_exception(error);
                           else served.set_value(keepOpen);
                       });
        Run result;
        {
            ProxyClient client(port);
            EXPECT_TRUE(client.startTLS(kHost, caFile.string())) << c.name;
            EXPECT_TRUE(client.waitForClose(10s, &result.received)) << c.name;
        }
        auto done = served.get_future();
        EXPECT_EQ(done.wait_for(10s), std::future_status::ready) << c.name;
        result.keepOpen = done.get();
        loop.runSync([&] {
            context->releaseLoopObjects();
            context.reset();
            acceptor.reset();
        });
        return result;
    }

    TempDir dir;
    std::filesystem::path caFile = dir.path() / "ca.pem";
    TestCA ca;
    std::shared_ptr<asio::ssl::context> tls = ca.serverContext({kHost});
    LoopThread loop;
    EngineLimits limits;
    FixedPolicy policy;
    std::unique_ptr<RecordingTelemetry> telemetry;
    std::shared_ptr<ScriptedUpstreams> upstreams;
};

TEST_F(DispatchTest, SendsRelaysAndFailsOpenAsTheAnswerGoes) {
    using Kind = EngineNotice::Kind;
    const HTTPHeaders text{{"Content-Type", "text/plain"}};
    const Case cases[] = {
        {"routed", InterceptDecision::route, kPost,
         Script{200, {{"Content-Length", "5"}}, {"howdy"}}, std::nullopt,
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhowdy", true, {"routing proxy"}, {1, 0, 0, 0}, {},
         "api.example.test POST /v1/messages: routed via routing proxy; status 200, up 5 B"},
        {"routing proxy 503, then the origin", InterceptDecision::route, kPost,
         Script{503, {{"Content-Length", "4"}}, {"busy"}}, Script{200, {{"Content-Length", "6"}}, {"origin"}, false, UpstreamRoute::origin},
         "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\norigin", true, {"routing proxy", "origin"}, {0, 1, 1, 0},
         {Kind::routerUnreachable},
         "api.example.test POST /v1/messages: failed open: routing proxy 503; status 200, up 5 B"},
        {"routing proxy unreachable, then the origin", InterceptDecision::route, kPost, std::nullopt,
         Script{200, {{"Content-Length", "6"}}, {"origin"}, false, UpstreamRoute::origin},
         "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\norigin", true, {"routing proxy", "origin"}, {0, 1, 1, 0}, {},
         "api.example.test POST /v1/messages: failed open: " +
             accessWords::routingProxyError(std::make_exception_ptr(URLError(URLError::cannotConnectToHost))) +
             "; status 200, up 5 B",
         1},
        {"answer cut midway", InterceptDecision::direct, kPost, std::nullopt,
         Script{200, text, {"partial"}, true, UpstreamRoute::origin},
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n7\r\npartial\r\n", false,
         {"origin"}, {0, 1, 0, 0}, {},
         "api.example.test POST /v1/messages: direct (pass-through), answer cut midway; status 200, up 5 B"},
        {"HEAD: no body, its length kept", InterceptDecision::route,
         "HEAD /v1/models HTTP/1.1\r\nHost: api.example.test\r\n\r\n",
         Script{200, {{"Content-Length", "1234"}}, {"not for a HEAD"}}, std::nullopt,
         "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", true, {"routing proxy"}, {1, 0, 0, 0}, {},
         "api.example.test HEAD /v1/models: routed via routing proxy; status 200, up 0 B"},
        {"unknown length relayed chunked", InterceptDecision::route, kPost,
         Script{200, {{"Transfer-Encoding", "chunked"}, {"Content-Type", "text/event-stream"}},
                {"data: 1\n\n", "", "data: two\n\n"}},
         std::nullopt,
         "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
         "9\r\ndata: 1\n\n\r\nb\r\ndata: two\n\n\r\n0\r\n\r\n",
         true, {"routing proxy"}, {1, 0, 0, 0}, {},
         "api.example.test POST /v1/messages: routed via routing proxy; status 200, up 5 B"},
        {"client sent Expect: 100-continue", InterceptDecision::route,
         "POST /v1/messages HTTP/1.1\r\nHost: api.example.test\r\nExpect: 100-continue\r\nContent-Length: 5\r\n"
         "Connection: close\r\n\r\nhello",
         Script{201, {{"Content-Length", "2"}}, {"ok"}}, std::nullopt,
         "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", false, {"routing proxy"},
         {1, 0, 0, 0}, {},
         "api.example.test POST /v1/messages: routed via routing proxy; status 201, up 5 B"},
    };
    for (const auto& c : cases) {
        log::Capture lines;
        const Run result = run(c);
        EXPECT_EQ(result.received, c.received) << c.name;
        EXPECT_EQ(result.keepOpen, c.keepOpen) << c.name;
        EXPECT_EQ(upstreams->calls, c.calls) << c.name;
        const EngineStats::Snapshot counters = telemetry->counters.snapshot();
        EXPECT_EQ(counters.routed, c.counters.routed) << c.name;
        EXPECT_EQ(counters.direct, c.counters.direct) << c.name;
        EXPECT_EQ(counters.failOpen, c.counters.failOpen) << c.name;
        EXPECT_EQ(counters.errors, c.counters.errors) << c.name;
        EXPECT_EQ(telemetry->notices, c.notices) << c.name;
        EXPECT_EQ(telemetry->routeFailures, c.routeFailures) << c.name;
        const std::string access = "access: " + c.access + ", down " + std::to_string(result.received.size()) + " B";
        EXPECT_TRUE(lines.contains(access)) << c.name << "\n" << ::testing::PrintToString(lines.lines());
        // Every send carries the request as the client made it, minus what concerned one hop only
        // (an Expect the front has answered, Connection): the same method, target and body each time.
        for (const UpstreamRequest& sent : upstreams->received) {
            EXPECT_EQ(sent.host, kHost) << c.name;
            EXPECT_FALSE(headerValue(sent.headers, "expect")) << c.name;
            EXPECT_FALSE(headerValue(sent.headers, "connection")) << c.name;
            EXPECT_EQ(sent.body ? sent.body->toString() : std::string(), c.request.ends_with("hello") ? "hello" : "")
                << c.name;
        }
    }
}
