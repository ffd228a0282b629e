#include "VerdaquinCore/InterceptEngine/Dispatch.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "VerdaquinCore/HTTPClient/ErrorDescription.hpp"
#include "VerdaquinCore/InterceptEngine/ClientChannel.hpp"
#include "VerdaquinCore/InterceptEngine/LoopContext.hpp"
#include "VerdaquinCore/InterceptEngine/ParsedRequest.hpp"
#include "VerdaquinCore/InterceptEngine/ResponseFramer.hpp"
#include "VerdaquinCore/InterceptEngine/RoutingPolicy.hpp"
#include "VerdaquinCore/Support/Log.hpp"
#include "VerdaquinCore/Support/Url.hpp"

namespace verdaquin {

namespace asio = boost::asio;

asio::awaitable<bool> dispatch(LoopContext& context, ParsedRequest request, std::string host, ClientChannel& channel) {
    ConnectionServices& services = context.services();
    const InterceptDecision choice = services.decision(host, request.uri, request.method);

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
        // The session is read once for the request and handed down to the transport.
        UpstreamCall call{context.http(), services.loadSession()};
        if (!call.session) services.note(EngineNotice::signedOut());
        RoutingAttempt attempt;
        std::exception_ptr failure;
        UpstreamResponse answer;
        try {
            answer = co_await services.upstreams().sendViaFEP(upstream, std::move(call));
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
        const RoutingVerdict verdict = routingVerdict(attempt, services.refreshesRules());
        switch (verdict.counter) {
        case RoutingVerdict::Counter::routed: break; // through recordRouted() below
        case RoutingVerdict::Counter::direct: services.stats().recordDirect(); break;
        case RoutingVerdict::Counter::failOpen: services.stats().recordFailOpen(); break;
        case RoutingVerdict::Counter::errors: services.stats().recordError(); break;
        }
        switch (verdict.notice) {
        case RoutingVerdict::Notice::none: break;
        case RoutingVerdict::Notice::routed: services.recordRouted(); break;
        case RoutingVerdict::Notice::fromError: services.recordRouteFailure(failure); break;
        case RoutingVerdict::Notice::routerUnreachable:
            services.note(EngineNotice::routerUnreachable(services.now()));
            break;
        case RoutingVerdict::Notice::sessionExpired: services.note(EngineNotice::sessionExpired()); break;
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
        if (verdict.refreshRules) services.startRulesRefresh();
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
            UpstreamCall call{context.http(), std::nullopt};
            response = co_await services.upstreams().sendDirect(upstream, std::move(call));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            services.stats().recordError();
            log::engine().error("direct error for {}: {}", host, describeError(failure));
            co_await writePlainResponse(channel, 502, "Bad Gateway\n", false);
            co_return false;
        }
        services.stats().recordDirect();
    }
    upstream.reset();

    ResponseFrame frame = frameResponse(method, response->status, response->headers, keepAlive);
    const bool chunked = frame.chunked;
    std::string pending = std::move(frame.head);
    if (!frame.withBody) co_return co_await channel.write(pending) && keepAlive;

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
