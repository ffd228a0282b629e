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

namespace verdaquin {

namespace asio = boost::asio;

namespace {

// The access-log line of one request, written when dispatch ends however it ends. It names the
// path without its query and never a header value or a body.
struct AccessRecord {
    // `host` is the dispatching coroutine's, which outlives the record.
    AccessRecord(std::string_view host, const std::string& method, std::string_view target,
                 const ParsedRequest& request, const ClientChannel& channel)
        : host(host)
        , method(method)
        , path(target.substr(0, target.find('?')))
        , up(request.body ? request.body->size() : 0)
        , channel(channel) {}
    ~AccessRecord() {
        outcome.clientStoppedReading = channel.writeStalled();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        log::access().info("{} {} {}: {}; {}, up {} B, down {} B, {} ms{}", host, method, path,
                           accessWords::describe(outcome),
                           status ? "status " + std::to_string(status) : std::string("no status"), up, down, ms,
                           channel.localProcess().empty() ? std::string() : ", by " + channel.localProcess());
    }
    AccessRecord(const AccessRecord&) = delete;
    AccessRecord& operator=(const AccessRecord&) = delete;

    std::string_view host;
    std::string method, path;
    RequestOutcome outcome;
    int status = 0;
    std::uint64_t up = 0, down = 0;
    const ClientChannel& channel;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// How the routing proxy step went, for RoutingPolicy to judge.
struct RoutingProxySend {
    RoutingAttempt attempt;
    std::exception_ptr failure;
    UpstreamResponse answer;
};

std::string failOpenReason(const RoutingProxySend& sent) {
    if (sent.attempt.kind != RoutingAttempt::Kind::answered) return accessWords::routingProxyError(sent.failure);
    if (sent.attempt.unauthenticated) return "routing proxy refused the token";
    return accessWords::routingProxyStatus(sent.attempt.status);
}

// Raises the counter, records the notice, logs the line and starts the rules refresh the
// verdict asks for.
void reportVerdict(LoopContext& context, const RoutingVerdict& verdict, const RoutingProxySend& sent,
                   std::string_view host) {
    ConnectionTelemetry& telemetry = context.telemetry();
    switch (verdict.counter) {
    case RoutingVerdict::Counter::routed: break; // through recordRouted() below
    case RoutingVerdict::Counter::direct: telemetry.stats().recordDirect(); break;
    case RoutingVerdict::Counter::failOpen: telemetry.stats().recordFailOpen(); break;
    case RoutingVerdict::Counter::errors: telemetry.stats().recordError(); break;
    }
    switch (verdict.notice) {
    case RoutingVerdict::Notice::none: break;
    case RoutingVerdict::Notice::routed: telemetry.recordRouted(); break;
    case RoutingVerdict::Notice::fromError: telemetry.recordRouteFailure(sent.failure); break;
    case RoutingVerdict::Notice::routerUnreachable: telemetry.note(EngineNotice::routerUnreachable(telemetry.now())); break;
    case RoutingVerdict::Notice::sessionExpired: telemetry.note(EngineNotice::sessionExpired()); break;
    }
    switch (verdict.log) {
    case RoutingVerdict::LogLine::none: break;
    case RoutingVerdict::LogLine::routingProxyError:
        log::engine().info("routing proxy error for {}: {}; failing open", host, describeError(sent.failure));
        break;
    case RoutingVerdict::LogLine::routingProxyStatus:
        log::engine().info("routing proxy answered {} for {}; failing open", sent.attempt.status, host);
        break;
    case RoutingVerdict::LogLine::routingProxyUnauthenticated:
        log::engine().info("routing proxy refused the token for {}; failing open", host);
        break;
    case RoutingVerdict::LogLine::directError:
        log::engine().error("direct error for {}: {}", host, describeError(sent.failure));
        break;
    }
    if (verdict.refreshRules) context.policy().startRulesRefresh();
}

asio::awaitable<RoutingProxySend> attemptRoutingProxy(LoopContext& context,
                                                      std::shared_ptr<const UpstreamRequest> upstream) {
    // The session is read once for the request and handed down to the transport.
    UpstreamCall call{context.http(), context.policy().loadSession()};
    if (!call.session) context.telemetry().note(EngineNotice::signedOut());
    RoutingProxySend sent;
    try {
        sent.answer = co_await context.transports().upstreams->sendViaRoutingProxy(std::move(upstream), std::move(call));
        sent.attempt.kind = RoutingAttempt::Kind::answered;
        sent.attempt.route = sent.answer.route;
        sent.attempt.status = sent.answer.status;
        sent.attempt.unauthenticated = sent.answer.isUnauthenticated();
    } catch (const DirectSendFailure& e) {
        sent.attempt.kind = RoutingAttempt::Kind::failedAtOrigin;
        sent.failure = e.cause();
    } catch (...) {
        sent.attempt.kind = RoutingAttempt::Kind::failed;
        sent.failure = std::current_exception();
    }
    co_return sent;
}

// Sends through the routing proxy and applies the fail-open verdict. The answer to deliver, or
// none: fail open to the origin, or (when `record.outcome.end` says the origin failed) give up.
asio::awaitable<std::optional<UpstreamResponse>> sendViaRoutingProxyStep(LoopContext& context,
                                                                        std::shared_ptr<const UpstreamRequest> upstream,
                                                                        AccessRecord& record) {
    RoutingProxySend sent = co_await attemptRoutingProxy(context, std::move(upstream));
    const RoutingVerdict verdict = routingVerdict(sent.attempt, context.policy().refreshesRules());
    reportVerdict(context, verdict, sent, record.host);
    switch (verdict.action) {
    case RoutingVerdict::Action::deliver:
        record.outcome.route =
            sent.answer.route == UpstreamRoute::routingProxy ? RequestRoute::routed : RequestRoute::signedOut;
        co_return std::move(sent.answer);
    case RoutingVerdict::Action::failOpen:
        record.outcome.route = RequestRoute::failedOpen;
        record.outcome.failOpenReason = failOpenReason(sent);
        co_return std::nullopt;
    case RoutingVerdict::Action::badGateway:
        record.outcome.route = RequestRoute::signedOut;
        record.outcome.end = RequestEnd::originFailed;
        co_return std::nullopt;
    }
    co_return std::nullopt;
}

// Straight to the origin: the answer, or none once the failure is counted and logged.
asio::awaitable<std::optional<UpstreamResponse>> sendDirectStep(LoopContext& context,
                                                                std::shared_ptr<const UpstreamRequest> upstream,
                                                                AccessRecord& record) {
    std::optional<UpstreamResponse> response;
    std::exception_ptr failure;
    try {
        UpstreamCall call{context.http(), std::nullopt};
        response = co_await context.transports().upstreams->sendDirect(std::move(upstream), std::move(call));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        context.telemetry().stats().recordError();
        log::engine().error("direct error for {}: {}", record.host, describeError(failure));
        record.outcome.end = RequestEnd::originFailed;
        co_return std::nullopt;
    }
    context.telemetry().stats().recordDirect();
    co_return response;
}

// The body as it arrives, after the head already in `pending`. What the upstream has already
// delivered goes out in one write (a small answer usually arrives whole): one TLS record and
// one send instead of several. Whatever is gathered is written before waiting for more, so a
// streamed answer is passed on as it arrives. True when the whole body reached the client.
asio::awaitable<bool> relayBody(HTTPStream& body, bool chunked, std::string& pending, ClientChannel& channel,
                                AccessRecord& record) {
    constexpr std::size_t kGatherLimit = 64 * 1024;
    std::exception_ptr cut;
    try {
        for (;;) {
            if (!pending.empty() && (!body.ready() || pending.size() >= kGatherLimit)) {
                if (!co_await channel.write(pending)) co_return false;
                record.down += pending.size();
                pending.clear();
            }
            if (!chunked) {
                const bool more = co_await body.appendNext(pending);
                if (!more) break;
                continue;
            }
            std::optional<std::string> chunk = co_await body.next();
            if (!chunk) break;
            appendChunk(pending, *chunk);
        }
    } catch (const std::exception&) {
        cut = std::current_exception();
    }
    if (cut) {
        // The upstream body failed midway: the client gets what had arrived, then a close, so
        // a truncated answer cannot pass for a complete one; the logs say so too.
        log::engine().error("answer from {} cut midway: {}", record.host, describeError(cut));
        record.outcome.end = RequestEnd::answerCutMidway;
        if (!pending.empty() && co_await channel.write(pending)) record.down += pending.size();
        channel.close();
        co_return false;
    }
    if (chunked) pending += lastChunk;
    if (!pending.empty() && !co_await channel.write(pending)) co_return false;
    record.down += pending.size();
    co_return true;
}

// Writes the upstream's answer to the client as ResponseFramer frames it.
asio::awaitable<bool> relayAnswer(LoopContext& context, UpstreamResponse response, std::string method,
                                  bool keepAlive, ClientChannel& channel, AccessRecord& record) {
    record.status = response.status;
    // Once the engine is stopping gracefully, this answer is the connection's last: the client
    // is told so and opens its next connection elsewhere (or later) instead of reusing this one.
    const bool keepOpen = keepAlive && !context.draining();
    ResponseFrame frame = frameResponse(method, response.status, response.headers, keepOpen);
    if (!frame.withBody) {
        const bool written = co_await channel.write(frame.head);
        if (written) record.down = frame.head.size();
        co_return written && keepOpen;
    }
    std::string pending = channel.takeOutBuffer();
    pending += frame.head;
    const bool complete = co_await relayBody(*response.body, frame.chunked, pending, channel, record);
    channel.keepOutBuffer(std::move(pending));
    co_return complete && keepOpen;
}

asio::awaitable<bool> answerBadGateway(ClientChannel& channel, AccessRecord& record) {
    record.status = 502;
    co_await writePlainResponse(channel, 502, "Bad Gateway\n", false);
    co_return false;
}

// Answered here, before any rule or upstream: the doctor's request never leaves the machine.
asio::awaitable<bool> answerDoctorCheck(LoopContext& context, doctorCheck::Answer check, ParsedRequest request,
                                        std::string host, ClientChannel& channel) {
    AccessRecord record(host, request.method, request.uri, request, channel);
    record.outcome.route = RequestRoute::answeredHere;
    record.status = check.status;
    record.down = check.body.size();
    const bool keepOpen = request.keepAlive && !context.draining();
    co_await writePlainResponse(channel, check.status, check.body, keepOpen);
    co_return keepOpen && channel.isOpen();
}

} // namespace

asio::awaitable<bool> dispatch(LoopContext& context, ParsedRequest request, std::string host, ClientChannel& channel) {
    if (auto check = request.method == "GET" ? doctorCheck::answer(request.uri, channel.localProcess()) : std::nullopt)
        co_return co_await answerDoctorCheck(context, std::move(*check), std::move(request), std::move(host), channel);

    const InterceptDecision choice = context.policy().decision(host, request.uri, request.method);
    AccessRecord record(host, request.method, request.uri, request, channel);
    if (choice != InterceptDecision::route) record.outcome.route = RequestRoute::passThrough;

    // One request value serves the routing proxy and, after a fail-open, the origin.
    auto upstream = std::make_shared<const UpstreamRequest>(UpstreamRequest{
        host, request.method, std::move(request.uri), std::move(request.headers), std::move(request.body)});
    std::optional<UpstreamResponse> response;
    if (choice == InterceptDecision::route) {
        response = co_await sendViaRoutingProxyStep(context, upstream, record);
        if (record.outcome.end == RequestEnd::originFailed) co_return co_await answerBadGateway(channel, record);
    }
    if (!response) {
        response = co_await sendDirectStep(context, upstream, record);
        if (!response) co_return co_await answerBadGateway(channel, record);
    }
    upstream.reset();
    co_return co_await relayAnswer(context, std::move(*response), std::move(request.method), request.keepAlive,
                                   channel, record);
}

} // namespace verdaquin
