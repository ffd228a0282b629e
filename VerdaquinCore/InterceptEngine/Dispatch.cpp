// InterceptEngine::dispatch: one intercepted request, upstream and back, streamed.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VerdaquinCore/HTTPClient/ErrorDescription.hpp"
#include "VerdaquinCore/InterceptEngine/ClientChannel.hpp"
#include "VerdaquinCore/InterceptEngine/InterceptEngine.hpp"
#include "VerdaquinCore/InterceptEngine/ParsedRequest.hpp"
#include "VerdaquinCore/InterceptEngine/RoutingPolicy.hpp"
#include "VerdaquinCore/Support/Log.hpp"
#include "VerdaquinCore/Support/Url.hpp"

namespace verdaquin {

namespace asio = boost::asio;

namespace {

bool hasNoBody(const std::string& method, int status) {
    return method == "HEAD" || (status >= 100 && status < 200) || status == 204 || status == 304;
}

// The client's response head: upstream headers minus hop-by-hop ones, then the framing and
// connection headers this hop needs.
std::string responseHead(const UpstreamResponse& response, bool withBody, bool keepAlive, bool& chunked) {
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                       std::string(reasonPhrase(response.status)) + "\r\n";
    bool sawContentLength = false;
    for (const auto& [name, value] : response.headers) {
        // (The transport already removed the hop-by-hop headers and those Connection named.)
        if (isHopByHopHeader(name)) continue;
        if (!sawContentLength && asciiEqualsIgnoringCase(name, "content-length")) sawContentLength = true;
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    chunked = withBody && !sawContentLength;
    if (chunked) head += "Transfer-Encoding: chunked\r\n";
    if (!keepAlive) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

} // namespace

asio::awaitable<bool> InterceptEngine::dispatch(ParsedRequest request, std::string host, ClientChannel& channel) {
    const InterceptDecision choice = decision(host, request.uri, request.method);

    // One request value serves the routing proxy and, after a fail-open, the origin.
    auto upstream = std::make_shared<UpstreamRequest>();
    upstream->host = host;
    upstream->method = std::move(request.method);
    upstream->path = std::move(request.uri);
    upstream->headers = std::move(request.headers);
    upstream->body = std::move(request.body);
    const std::string method = upstream->method;
    const bool keepAlive = request.keepAlive;

    std::optional<UpstreamResponse> response;
    if (choice == InterceptDecision::route) {
        if (!sessionStore_->load()) note(EngineNotice::signedOut());
        RoutingAttempt attempt;
        std::exception_ptr failure;
        UpstreamResponse answer;
        try {
            answer = co_await upstreams_->sendViaFEP(upstream);
            attempt.kind = RoutingAttempt::Kind::answered;
            attempt.route = answer.route;
            attempt.status = answer.status;
            attempt.unauthenticated = answer.isUnauthenticated();
        } catch (const DirectSendFailure& e) {
            attempt.kind = RoutingAttempt::Kind::failedAtOrigin;
            failure = e.cause();
        } catch (...) {
            attempt.kind = RoutingAttempt::Kind::failed;
            failure = std::current_exception();
        }
        const RoutingVerdict verdict = routingVerdict(attempt, configuration_.refreshesRules);
        switch (verdict.counter) {
        case RoutingVerdict::Counter::routed: break; // through recordRouted() below
        case RoutingVerdict::Counter::direct: stats_.recordDirect(); break;
        case RoutingVerdict::Counter::failOpen: stats_.recordFailOpen(); break;
        case RoutingVerdict::Counter::errors: stats_.recordError(); break;
        }
        switch (verdict.notice) {
        case RoutingVerdict::Notice::none: break;
        case RoutingVerdict::Notice::routed: recordRouted(); break;
        case RoutingVerdict::Notice::fromError: recordRouteFailure(failure); break;
        case RoutingVerdict::Notice::routerUnreachable:
            note(EngineNotice::routerUnreachable(configuration_.clock->now()));
            break;
        case RoutingVerdict::Notice::sessionExpired: note(EngineNotice::sessionExpired()); break;
        }
        switch (verdict.log) {
        case RoutingVerdict::LogLine::none: break;
        case RoutingVerdict::LogLine::fepError:
            log::engine().info("FEP error for {}: {}; failing open", host, describeError(failure));
            break;
        case RoutingVerdict::LogLine::fepStatus:
            log::engine().info("FEP {} for {}; failing open", attempt.status, host);
            break;
        case RoutingVerdict::LogLine::fepUnauthenticated:
            log::engine().info("FEP unauthenticated for {}; failing open", host);
            break;
        case RoutingVerdict::LogLine::directError:
            log::engine().error("direct error for {}: {}", host, describeError(failure));
            break;
        }
        if (verdict.refreshRules) startRulesRefresh();
        switch (verdict.action) {
        case RoutingVerdict::Action::deliver: response = std::move(answer); break;
        case RoutingVerdict::Action::failOpen: break;
        case RoutingVerdict::Action::badGateway:
            co_await writePlainResponse(channel, 502, "Bad Gateway\n", false);
            co_return false;
        }
    }

    if (!response) {
        std::exception_ptr failure;
        try {
            response = co_await upstreams_->sendDirect(upstream);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            stats_.recordError();
            log::engine().error("direct error for {}: {}", host, describeError(failure));
            co_await writePlainResponse(channel, 502, "Bad Gateway\n", false);
            co_return false;
        }
        stats_.recordDirect();
    }
    upstream.reset();

    const bool withBody = !hasNoBody(method, response->status);
    bool chunked = false;
    std::string pending = responseHead(*response, withBody, keepAlive, chunked);
    if (!withBody) co_return co_await channel.write(pending) && keepAlive;

    // What the upstream has already delivered goes out with the head in one write (a small
    // answer usually arrives whole): one TLS record and one send instead of several. Whatever
    // is gathered is written before waiting for more, so a streamed answer is passed on as it
    // arrives.
    constexpr std::size_t kGatherLimit = 64 * 1024;
    HTTPStream& body = *response->body;
    bool failed = false;
    try {
        for (;;) {
            if (!pending.empty() && (!body.ready() || pending.size() >= kGatherLimit)) {
                if (!co_await channel.write(pending)) co_return false;
                pending.clear();
            }
            std::optional<std::string> chunk = co_await body.next();
            if (!chunk) break;
            if (chunk->empty()) continue;
            if (chunked) {
                char size[20];
                const int n = std::snprintf(size, sizeof size, "%zx\r\n", chunk->size());
                pending.append(size, static_cast<std::size_t>(n));
                pending += *chunk;
                pending += "\r\n";
            } else if (pending.empty() && !body.ready()) {
                // Nothing to gather it with: no copy.
                if (!co_await channel.write(*chunk)) co_return false;
            } else if (pending.empty()) {
                pending = std::move(*chunk);
            } else {
                pending += *chunk;
            }
        }
    } catch (const std::exception&) {
        failed = true;
    }
    if (failed) {
        // The upstream body failed midway: the client gets what had arrived, then a close, so
        // a truncated answer cannot pass for a complete one.
        if (!pending.empty()) co_await channel.write(pending);
        channel.close();
        co_return false;
    }
    if (chunked) pending += "0\r\n\r\n";
    if (!pending.empty() && !co_await channel.write(pending)) co_return false;
    co_return keepAlive;
}

} // namespace verdaquin
