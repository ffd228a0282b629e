#pragma once
// FakeRoutingProxy: a local stand-in for the routing proxy, over plain HTTP on 127.0.0.1. It
// serves the rules endpoint (GET "/_/rules", counted, answered 404 unless told otherwise) and
// hands every other request, a routed one, to the test's handler. Engines reach it by taking
// base() as their routing-proxy base URL.
//
//   FakeRoutingProxy router([](const RecordedRequest& r) { return Response::text(503, "down"); });
//   configuration.proxyBase = router.base();
//   ...
//   EXPECT_EQ(router.routedRequests().at(0).target, "/api.anthropic.com/v1/messages");
//   EXPECT_TRUE(router.waitForRulesFetches(1, 10s));
//
// Thread-safe; handlers run on the server's threads, one per connection.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/TestHTTPServer.hpp"

namespace verdaquin::test {

class FakeRoutingProxy {
public:
    explicit FakeRoutingProxy(TestHTTPServer::Handler routed);
    explicit FakeRoutingProxy(TestHTTPServer::StreamHandler routed);
    ~FakeRoutingProxy();
    FakeRoutingProxy(const FakeRoutingProxy&) = delete;
    FakeRoutingProxy& operator=(const FakeRoutingProxy&) = delete;

    /// "http://127.0.0.1:PORT/".
    std::string base() const { return server_.origin() + "/"; }
    std::uint16_t port() const { return server_.port(); }

    /// Replaces the handler of routed requests that arrive from now on.
    void setHandler(TestHTTPServer::Handler routed);
    void setHandler(TestHTTPServer::StreamHandler routed);
    /// The answer to rules fetches (404 at first: logged and ignored by the engine).
    void setRulesAnswer(Response answer);

    /// Routed requests received so far (rules fetches left out), in arrival order.
    std::vector<RecordedRequest> routedRequests() const;
    std::size_t routedCount() const;
    /// Rules fetches received so far.
    std::size_t rulesFetches() const;
    /// Blocks until `count` rules fetches have arrived or `timeout` passed; whether they did.
    bool waitForRulesFetches(std::size_t count, std::chrono::milliseconds timeout) const;

    /// Whether routed requests arriving from now on are kept for routedRequests().
    void keepRequests(bool on) { server_.keepRequests(on); }

    /// Stops the server: later requests are refused.
    void stop() { server_.stop(); }

private:
    void serve(const RecordedRequest& request, ResponseWriter& writer);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::shared_ptr<const TestHTTPServer::StreamHandler> routed_;
    Response rulesAnswer_ = Response::text(404, "no rules here");
    std::size_t rulesFetches_ = 0;

    TestHTTPServer server_; // last: stopped and joined before the state above goes away
};

} // namespace verdaquin::test
