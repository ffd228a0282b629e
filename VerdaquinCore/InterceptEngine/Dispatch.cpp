// InterceptEngine::dispatch: one intercepted request, upstream and back, streamed.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VerdaquinCore/HTTPClient/ErrorDescription.hpp"
#include "VerdaquinCore/InterceptEngine/ClientChannel.hpp"
#include "VerdaquinCore/InterceptEngine/InterceptEngine.hpp"
#include "VerdaquinCore/InterceptEngine/ParsedRequest.hpp"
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
        const bool signedOut = !sessionStore_->load().has_value();
        if (signedOut) note(EngineNotice::signedOut());
        std::exception_ptr failure;
        UpstreamResponse answer;
        try {
            answer = co_await upstreams_->sendViaFEP(upstream);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            stats_.recordFailOpen();
            recordRouteFailure(failure);
            log::engine().info("FEP error for {}: {}; failing open", host, describeError(failure));
        } else if (signedOut) {
            // Without a session the transport already sent the request to the origin.
            stats_.recordDirect();
            response = std::move(answer);
        } else if (answer.status >= 500 || answer.status == 421) {
            stats_.recordFailOpen();
            if (answer.status == 421) {
                if (configuration_.refreshesRules)
                    asio::co_spawn(control_->loop(0), refreshRulesAsync(), asio::detached);
            } else {
                note(EngineNotice::routerUnreachable(configuration_.clock->now()));
            }
            log::engine().info("FEP {} for {}; failing open", answer.status, host);
        } else if (answer.isUnauthenticated()) {
            stats_.recordFailOpen();
            note(EngineNotice::sessionExpired());
            log::engine().info("FEP unauthenticated for {}; failing open", host);
        } else {
            recordRouted();
            response = std::move(answer);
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
