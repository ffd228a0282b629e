// The upstream transport's request building and its one token refresh, against a real local
// routing proxy and origin: what reaches them, and what the caller gets back.

#include <gtest/gtest.h>

#include <set>

#include "VerdaquinCore/Account/TokenProvider.hpp"
#include "VerdaquinCore/Upstream/LiveUpstreams.hpp"
#include "tests/Account/PlatformTestSupport.hpp"
#include "tests/support/TestCA.hpp"
#include "tests/support/TestHTTPServer.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;

TEST(RoutingURLTest, BaseSlashesHostCaseAndQuery) {
    struct Case {
        const char* base;
        const char* host;
        const char* path;
        const char* url;
    };
    const Case cases[] = {
        {"https://router.example", "api.anthropic.com", "/v1/messages", "https://router.example/api.anthropic.com/v1/messages"},
        {"https://router.example/", "api.anthropic.com", "/v1/messages", "https://router.example/api.anthropic.com/v1/messages"},
        {"https://router.example//", "api.anthropic.com", "/v1/messages", "https://router.example//api.anthropic.com/v1/messages"},
        {"https://router.example/edge/", "API.Anthropic.COM", "/v1/messages?beta=true&x=%2F",
         "https://router.example/edge/api.anthropic.com/v1/messages?beta=true&x=%2F"},
        {"http://127.0.0.1:8080", "claude.ai", "/", "http://127.0.0.1:8080/claude.ai/"},
        {"http://127.0.0.1:8080/", "claude.ai", "/?", "http://127.0.0.1:8080/claude.ai/?"},
    };
    for (const auto& c : cases) EXPECT_EQ(LiveUpstreams::routingURL(c.base, c.host, c.path), c.url) << c.base;
}

TEST(RoutingURLTest, RequestIdsAreFreshLowerCaseHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = LiveUpstreams::makeRequestId();
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(RoutingURLTest, IsUnauthenticatedNeedsA401AndTheMarker) {
    struct Case {
        int status;
        HTTPHeaders headers;
        bool expected;
    };
    const Case cases[] = {
        {401, {{"x-verdaquin-error", "unauthenticated"}}, true},
        {401, {{"X-Verdaquin-Error", "UnAuthenticated"}}, true},
        {401, {{"X-Verdaquin-Error", "forbidden"}, {"x-verdaquin-error", "unauthenticated"}}, true},
        {401, {}, false},
        {401, {{"X-Verdaquin-Error", "unauthenticated-ish"}}, false},
        {401, {{"WWW-Authenticate", "unauthenticated"}}, false},
        {403, {{"X-Verdaquin-Error", "unauthenticated"}}, false},
        {200, {{"X-Verdaquin-Error", "unauthenticated"}}, false},
    };
    for (const auto& c : cases) {
        UpstreamResponse response;
        response.status = c.status;
        response.headers = c.headers;
        EXPECT_EQ(response.isUnauthenticated(), c.expected) << c.status << " with " << c.headers.size() << " headers";
    }
}

namespace {

struct Answer {
    int status = 0;
    HTTPHeaders headers;
    std::string body;
};

boost::asio::awaitable<Answer> exchange(std::shared_ptr<LiveUpstreams> upstreams,
                                        std::shared_ptr<const UpstreamRequest> request, UpstreamCall call,
                                        bool viaRoutingProxy) {
    auto sending = viaRoutingProxy ? upstreams->sendViaRoutingProxy(request, call) : upstreams->sendDirect(request, call);
    UpstreamResponse response = co_await std::move(sending);
    Answer answer{response.status, response.headers, {}};
    for (;;) {
        auto reading = response.body->next();
        std::optional<std::string> chunk = co_await std::move(reading);
        if (!chunk) break;
        answer.body += *chunk;
    }
    co_return answer;
}

const std::string kOrigin = "api.anthropic.com";

} // namespace

class LiveUpstreamsTest : public PlatformTest {
protected:
    LiveUpstreamsTest() {
        platform.addRefreshCredential(refreshCredential);
        DeviceSession session = signedInSession();
        session.token = "device-token-1";
        session.tokenExpiresAt = clock->now() + std::chrono::hours(24);
        store->save(session);
    }

    ~LiveUpstreamsTest() override {
        requests.runSync([this] { loopSession->shutdown(); });
    }

    std::shared_ptr<LiveUpstreams> upstreams(const TestHTTPServer& router) {
        return std::make_shared<LiveUpstreams>(router.origin() + "/", tokens);
    }

    Answer send(const TestHTTPServer& router, UpstreamRequest request, bool viaRoutingProxy = true) {
        // As dispatch does: the stored session is read once per request and handed down.
        UpstreamCall call{loopSession, store->load()};
        return run(requests, exchange(upstreams(router), std::make_shared<const UpstreamRequest>(std::move(request)),
                                      std::move(call), viaRoutingProxy));
    }

    TestCA originCA;
    std::string originCAFile = (dir.path() / "origin-ca.pem").string();
    TestHTTPServer origin{originCA.serverContext({kOrigin}),
                          [](const RecordedRequest& r) { return Response::text(200, "origin:" + r.body); }};
    std::shared_ptr<TokenProvider> tokens = std::make_shared<TokenProvider>(store, http, clock);
    LoopThread requests;
    std::shared_ptr<HTTPSession> loopSession = [this] {
        originCA.writeCA(originCAFile);
        HTTPSessionConfiguration configuration;
        configuration.extraCAFiles = {originCAFile};
        configuration.connectTo = {origin.connectTo(kOrigin)};
        return HTTPSession::create(requests.executor(), configuration);
    }();
};

TEST_F(LiveUpstreamsTest, ClientHeadersNeverReachTheRoutingProxyInTheirClientForm) {
    TestHTTPServer router([](const RecordedRequest& r) { return Response::text(200, "routed:" + r.body); });
    UpstreamRequest request{"api.anthropic.com", "POST", "/v1/messages?beta=true",
                            {{"Host", "evil.example"},
                             {"Content-Length", "999"},
                             {"Accept-Encoding", "gzip, br"},
                             {"Connection", "keep-alive"},
                             {"Keep-Alive", "timeout=5"},
                             {"X-Verdaquin-Device", "forged"},
                             {"x-verdaquin-fep", "0"},
                             {"X-Verdaquin-Request-Id", "chosen-by-client"},
                             {"X-Custom", "a"},
                             {"X-Custom", "b"}},
                            RequestBody::fromBytes("hello")};
    const Answer answer = send(router, request);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "routed:hello");
    ASSERT_EQ(router.requestCount(), 1u);
    const RecordedRequest seen = router.requests()[0];
    EXPECT_EQ(seen.target, "/api.anthropic.com/v1/messages?beta=true");
    EXPECT_EQ(seen.header("host"), "127.0.0.1:" + std::to_string(router.port()));
    EXPECT_EQ(seen.headerCount("host"), 1u);
    EXPECT_EQ(seen.header("content-length"), "5");
    EXPECT_EQ(seen.headerCount("content-length"), 1u);
    EXPECT_EQ(seen.header("accept-encoding"), "identity");
    EXPECT_EQ(seen.headerCount("accept-encoding"), 1u);
    EXPECT_EQ(seen.headerCount("keep-alive"), 0u);
    EXPECT_EQ(seen.headerCount("connection"), 0u);
    EXPECT_EQ(seen.header("x-verdaquin-device"), "device-token-1");
    EXPECT_EQ(seen.headerCount("x-verdaquin-device"), 1u);
    EXPECT_EQ(seen.header("x-verdaquin-fep"), "1");
    EXPECT_EQ(seen.headerCount("x-verdaquin-fep"), 1u);
    ASSERT_TRUE(seen.header("x-verdaquin-request-id"));
    EXPECT_EQ(seen.header("x-verdaquin-request-id")->size(), 32u);
    EXPECT_EQ(seen.headerCount("x-verdaquin-request-id"), 1u);
    EXPECT_EQ(seen.headerCount("x-custom"), 2u);
    EXPECT_EQ(seen.body, "hello");

    // The same request straight to the origin: the origin's own Host, no routing headers added.
    const Answer direct = send(router, request, false);
    EXPECT_EQ(direct.body, "origin:hello");
    ASSERT_EQ(origin.requestCount(), 1u);
    const RecordedRequest atOrigin = origin.requests()[0];
    EXPECT_EQ(atOrigin.target, "/v1/messages?beta=true");
    EXPECT_EQ(atOrigin.header("host"), "api.anthropic.com");
    EXPECT_EQ(atOrigin.header("content-length"), "5");
    EXPECT_EQ(atOrigin.header("accept-encoding"), "identity");
    EXPECT_EQ(router.requestCount(), 1u);
}

TEST_F(LiveUpstreamsTest, AnEmptyBodyIsNotSent) {
    TestHTTPServer router([](const RecordedRequest& r) { return Response::text(200, "n=" + std::to_string(r.body.size())); });
    const Answer answer = send(router, {"api.anthropic.com", "POST", "/v1/messages", {}, RequestBody::fromBytes("")});
    EXPECT_EQ(answer.body, "n=0");
    ASSERT_EQ(router.requestCount(), 1u);
    const RecordedRequest seen = router.requests()[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, "");
    EXPECT_EQ(seen.headerCount("transfer-encoding"), 0u);
    EXPECT_EQ(seen.header("content-length").value_or("0"), "0");
}

TEST_F(LiveUpstreamsTest, WithoutASessionNothingGoesToTheRoutingProxy) {
    store->clear();
    TestHTTPServer router([](const RecordedRequest&) { return Response::text(200, "routed"); });
    const Answer answer = send(router, {"api.anthropic.com", "POST", "/v1/messages", {}, RequestBody::fromBytes("body")});
    EXPECT_EQ(answer.body, "origin:body");
    EXPECT_EQ(router.requestCount(), 0u);
    EXPECT_EQ(platform.count(FakePlatform::Endpoint::token), 0u);
}

TEST_F(LiveUpstreamsTest, ARefusedTokenIsRefreshedOnceAndTheRequestResentWithTheSameId) {
    const Response refused = Response::text(401, "no", {{"X-Verdaquin-Error", "Unauthenticated"}});
    struct Case {
        const char* name;
        std::vector<Response> answers; // the routing proxy's answers in turn
        int status;
        std::size_t refreshes;
    };
    const Case cases[] = {
        {"refused twice: the second refusal is the answer", {refused, refused}, 401, 1},
        {"refused, then accepted with the new token", {refused, Response::text(201, "ok")}, 201, 1},
        {"401 without the marker is the answer at once", {Response::text(401, "plain")}, 401, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t refreshesBefore = platform.count(FakePlatform::Endpoint::token);
        std::mutex mutex;
        std::size_t next = 0;
        TestHTTPServer router([&](const RecordedRequest&) {
            std::lock_guard<std::mutex> guard(mutex);
            return c.answers.at(std::min(next++, c.answers.size() - 1));
        });
        const Answer answer = send(router, {"api.anthropic.com", "POST", "/v1/messages", {}, RequestBody::fromBytes("payload")});
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(platform.count(FakePlatform::Endpoint::token) - refreshesBefore, c.refreshes);
        const auto seen = router.requests();
        ASSERT_EQ(seen.size(), c.answers.size());
        for (const auto& r : seen) EXPECT_EQ(r.body, "payload");
        if (seen.size() == 2) {
            EXPECT_EQ(seen[1].header("x-verdaquin-request-id"), seen[0].header("x-verdaquin-request-id"));
            EXPECT_NE(seen[1].header("x-verdaquin-device"), seen[0].header("x-verdaquin-device"));
            EXPECT_EQ(seen[1].header("x-verdaquin-device"), store->load()->token);
        }
    }
}
