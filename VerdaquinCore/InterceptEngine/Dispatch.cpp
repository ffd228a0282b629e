#include "VerdaquinCore/InterceptEngine/Dispatch.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>

#include <boost/asio/use_awaitable.hpp>

#include "VerdaquinCore/HTTPClient/ErrorDescription.hpp"
#include "VerdaquinCore/InterceptEngine/AccessWords.hpp"
#include "VerdaquinCore/InterceptEngine/ClientChannel.hpp"
#include "VerdaquinCore/InterceptEngine/DoctorCheck.hpp"
#include "VerdaquinCore/InterceptEngine/LoopContext.hpp"
#include "VerdaquinCore/InterceptEngine/ParsedRequest.hpp"
#include "VerdaquinCore/InterceptEngine/ResponseFramer.hpp"
#include "VerdaquinCore/InterceptEngine/RoutingPolicy.hpp"
#include "VerdaquinCore/Support/Log.hpp"
#include "VerdaquinCore/Support/Url.hpp"

namespace verdaquin {

namespace asio = boost::asio;

namespace {

// The access-log line of one request, written when dispatch ends however it ends. It names the
// path without its query and never a header value or a body.
struct AccessRecord {
    AccessRecord(const std::string& host, const std::string& method, std::string_view target, std::uint64_t up,
                 const ClientChannel& channel)
        : host(host)
        , method(method)
        , path(target.substr(0, target.find('?')))
        , up(up)
        , channel(channel) {}
    ~AccessRecord() {
        if (channel.writeStalled()) outcome += ", client stopped reading";
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        log::access().info("{} {} {}: {}; {}, up {} B, down {} B, {} ms{}", host, method, path, outcome,
                           status ? "status " + std::to_string(status) : std::string("no status"), up, down, ms,
                           channel.localProcess().empty() ? std::string() : ", by " + channel.localProcess());
    }
    AccessRecord(const AccessRecord&) = delete;
    AccessRecord& operator=(const AccessRecord&) = delete;

    std::string host, method, path;
    std::string outcome{accessWords::unanswered};
    int status = 0;
    std::uint64_t up = 0, down = 0;
    const ClientChannel& channel;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

std::string failOpenReason(const RoutingAttempt& attempt, const std::exception_ptr& failure) {
    if (attempt.kind != RoutingAttempt::Kind::answered) return accessWords::routingProxyError(failure);
    if (attempt.unauthenticated) return "routing proxy refused the token";
    return accessWords::routingProxyStatus(attempt.status);
}

} // namespace

asio::awaitable<bool> dispatch(LoopContext& context, ParsedRequest request, std::string host, ClientChannel& channel) {
    if (auto check = request.method == "GET" ? doctorCheck::answer(request.uri, channel.localProcess()) : std::nullopt) {
        // Answered here, before any rule or upstream: the doctor's request never leaves the machine.
        AccessRecord record(host, request.method, request.uri, request.body ? request.body->size() : 0, channel);
        record.outcome = doctorCheck::answeredHere;
        record.status = check->status;
        record.down = check->body.size();
        const bool keepOpen = request.keepAlive && !context.draining();
        co_await writePlainResponse(channel, check->status, check->body, keepOpen);
        co_return keepOpen && channel.isOpen();
    }
    ConnectionPolicy& policy = context.policy();
    ConnectionTelemetry& telemetry = context.telemetry();
    const InterceptDecision choice = policy.decision(host, request.uri, request.method);
    AccessRecord record(host, request.method, request.uri, request.body ? request.body->size() : 0, channel);
    if (choice != InterceptDecision::route) record.outcome = accessWords::passThrough;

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
        UpstreamCall call{context.http(), policy.loadSession()};
        if (!call.session) telemetry.note(EngineNotice::signedOut());
        RoutingAttempt attempt;
        std::exception_ptr failure;
        UpstreamResponse answer;
        try {
            answer = co_await context.transports().upstreams->sendViaRoutingProxy(upstream, std::move(call));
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
        const RoutingVerdict verdict = routingVerdict(attempt, policy.refreshesRules());
        switch (verdict.counter) {
        case RoutingVerdict::Counter::routed: break; // through recordRouted() below
        case RoutingVerdict::Counter::direct: telemetry.stats().recordDirect(); break;
        case RoutingVerdict::Counter::failOpen: telemetry.stats().recordFailOpen(); break;
        case RoutingVerdict::Counter::errors: telemetry.stats().recordError(); break;
        }
        switch (verdict.notice) {
        case RoutingVerdict::Notice::none: break;
        case RoutingVerdict::Notice::routed: telemetry.recordRouted(); break;
        case RoutingVerdict::Notice::fromError: telemetry.recordRouteFailure(failure); break;
        case RoutingVerdict::Notice::routerUnreachable:
            telemetry.note(EngineNotice::routerUnreachable(telemetry.now()));
            break;
        case RoutingVerdict::Notice::sessionExpired: telemetry.note(EngineNotice::sessionExpired()); break;
        }
        switch (verdict.log) {
        case RoutingVerdict::LogLine::none: break;
        case RoutingVerdict::LogLine::routingProxyError:
            log::engine().info("routing proxy error for {}: {}; failing open", host, describeError(failure));
            break;
        case RoutingVerdict::LogLine::routingProxyStatus:
            log::engine().info("routing proxy answered {} for {}; failing open", attempt.status, host);
            break;
        case RoutingVerdict::LogLine::routingProxyUnauthenticated:
            log::engine().info("routing proxy refused the token for {}; failing open", host);
            break;
        case RoutingVerdict::LogLine::directError:
            log::engine().error("direct error for {}: {}", host, describeError(failure));
            break;
        }
        if (verdict.refreshRules) policy.startRulesRefresh();
        switch (verdict.action) {
        case RoutingVerdict::Action::deliver:
            record.outcome = answer.route == UpstreamRoute::routingProxy ? accessWords::routed : accessWords::signedOut;
            response = std::move(answer);
            break;
        case RoutingVerdict::Action::failOpen:
            record.outcome = accessWords::failedOpen(failOpenReason(attempt, failure));
            break;
        case RoutingVerdict::Action::badGateway:
            record.outcome = std::string(accessWords::signedOut) + ", origin failed";
            record.status = 502;
            co_await writePlainResponse(channel, 502, "Bad Gateway\n", false);
            co_return false;
        }
    }

    if (!response) {
        std::exception_ptr failure;
        try {
            UpstreamCall call{context.http(), std::nullopt};
            response = co_await context.transports().upstreams->sendDirect(upstream, std::move(call));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            telemetry.stats().recordError();
            log::engine().error("direct error for {}: {}", host, describeError(failure));
            record.outcome += ", origin failed";
            record.status = 502;
            co_await writePlainResponse(channel, 502, "Bad Gateway\n", false);
            co_return false;
        }
        telemetry.stats().recordDirect();
    }
    upstream.reset();
    record.status = response->status;

    // Once the engine is stopping gracefully, this answer is the connection's last: the client
    // is told so and opens its next connection elsewhere (or later) instead of reusing this one.
    const bool keepOpen = keepAlive && !context.draining();
    ResponseFrame frame = frameResponse(method, response->status, response->headers, keepOpen);
    const bool chunked = frame.chunked;
    std::string pending = std::move(frame.head);
    if (!frame.withBody) {
        const bool written = co_await channel.write(pending);
        if (written) record.down = pending.size();
        co_return written && keepOpen;
    }

    // What the upstream has already delivered goes out with the head in one write (a small
    // answer usually arrives whole): one TLS record and one send instead of several. Whatever
    // is gathered is written before waiting for more, so a streamed answer is passed on as it
    // arrives.
    constexpr std::size_t kGatherLimit = 64 * 1024;
    HTTPStream& body = *response->body;
    std::exception_ptr cut;
    try {
        for (;;) {
            if (!pending.empty() && (!body.ready() || pending.size() >= kGatherLimit)) {
                if (!co_await channel.write(pending)) co_return false;
                record.down += pending.size();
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
                record.down += chunk->size();
            } else if (pending.empty()) {
                pending = std::move(*chunk);
            } else {
                pending += *chunk;
            }
        }
    } catch (const std::exception&) {
        cut = std::current_exception();
    }
    if (cut) {
        // The upstream body failed midway: the client gets what had arrived, then a close, so
        // a truncated answer cannot pass for a complete one; the logs say so too.
        log::engine().error("answer from {} cut midway: {}", host, describeError(cut));
        record.outcome += ", answer cut midway";
        if (!pending.empty() && co_await channel.write(pending)) record.down += pending.size();
        channel.close();
        co_return false;
    }
    if (chunked) pending += "0\r\n\r\n";
    if (!pending.empty() && !co_await channel.write(pending)) co_return false;
    record.down += pending.size();
    co_return keepOpen;
}

} // namespace verdaquin
