#include "tests/support/FakeRoutingProxy.hpp"

namespace verdaquin::test {

namespace {

bool isRulesFetch(const RecordedRequest& request) {
    return request.method == "GET" && (request.target == "/_/rules" || request.target.rfind("/_/rules?", 0) == 0);
}

} // namespace

FakeRoutingProxy::FakeRoutingProxy(TestHTTPServer::Handler routed)
    : server_([this](const RecordedRequest& r, ResponseWriter& w) { serve(r, w); }) {
    setHandler(std::move(routed));
}

FakeRoutingProxy::FakeRoutingProxy(TestHTTPServer::StreamHandler routed)
    : server_([this](const RecordedRequest& r, ResponseWriter& w) { serve(r, w); }) {
    setHandler(std::move(routed));
}

FakeRoutingProxy::~FakeRoutingProxy() { server_.stop(); }

void FakeRoutingProxy::setHandler(TestHTTPServer::Handler routed) {
    auto shared = std::make_shared<TestHTTPServer::Handler>(std::move(routed));
    setHandler(TestHTTPServer::StreamHandler(
        [shared](const RecordedRequest& request, ResponseWriter& writer) { writer.respond((*shared)(request)); }));
}

void FakeRoutingProxy::setHandler(TestHTTPServer::StreamHandler routed) {
    auto shared = std::make_shared<const TestHTTPServer::StreamHandler>(std::move(routed));
    std::lock_guard<std::mutex> guard(mutex_);
    routed_ = std::move(shared);
}

void FakeRoutingProxy::setRulesAnswer(Response answer) {
    std::lock_guard<std::mutex> guard(mutex_);
    rulesAnswer_ = std::move(answer);
}

void FakeRoutingProxy::serve(const RecordedRequest& request, ResponseWriter& writer) {
    if (isRulesFetch(request)) {
        Response answer;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            ++rulesFetches_;
            answer = rulesAnswer_;
        }
        changed_.notify_all();
        writer.respond(answer);
        return;
    }
    std::shared_ptr<const TestHTTPServer::StreamHandler> handler;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        handler = routed_;
    }
    (*handler)(request, writer);
}

std::vector<RecordedRequest> FakeRoutingProxy::routedRequests() const {
    std::vector<RecordedRequest> routed;
    for (auto& request : server_.requests())
        if (!isRulesFetch(request)) routed.push_back(std::move(request));
    return routed;
}

std::size_t FakeRoutingProxy::routedCount() const { return routedRequests().size(); }

std::size_t FakeRoutingProxy::rulesFetches() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return rulesFetches_;
}

bool FakeRoutingProxy::waitForRulesFetches(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return rulesFetches_ >= count; });
}

} // namespace verdaquin::test
