#include "VerdaquinCore/InterceptEngine/WebSocketUpgrade.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "VerdaquinCore/HTTPClient/ErrorDescription.hpp"
#include "VerdaquinCore/HTTP/HopByHopHeaders.hpp"
#include "VerdaquinCore/InterceptEngine/AccessWords.hpp"
#include "VerdaquinCore/InterceptEngine/ClientChannel.hpp"
#include "VerdaquinCore/InterceptEngine/HTTPHeadWriter.hpp"
#include "VerdaquinCore/InterceptEngine/LoopContext.hpp"
#include "VerdaquinCore/InterceptEngine/WebSocketTunnel.hpp"
#include "VerdaquinCore/Support/Log.hpp"
#include "VerdaquinCore/Support/Text.hpp"
#include "VerdaquinCore/WebSocketBridge/WebSocketAccept.hpp"
#include "VerdaquinCore/WebSocketBridge/WebSocketBridgeHandler.hpp"

namespace verdaquin {

namespace asio = boost::asio;

namespace {

bool isHandshakeHeader(std::string_view name) {
    for (std::string_view h : {"sec-websocket-key", "sec-websocket-version", "sec-websocket-extensions",
                               "sec-websocket-protocol", "sec-websocket-accept"})
        if (asciiEqualsIgnoringCase(name, h)) return true;
    return false;
}

// Whether the client has gone while the upstream was being opened (nothing is read from it
// meanwhile: it waits for the 101).
bool clientGone(ClientChannel& channel) {
    if (!channel.isOpen()) return true;
    char byte;
    const ssize_t n = ::recv(channel.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

asio::awaitable<void> closeUpstream(std::shared_ptr<UpstreamWebSocket> upstream, std::uint16_t code) {
    try {
        co_await upstream->close(code, std::nullopt);
    } catch (const std::exception&) {
    }
}

} // namespace

HTTPHeaders WebSocketUpgrade::forwardedHeaders(const HTTPHeaders& headers) {
    HTTPHeaders kept;
    for (const auto& header : removingHopByHopHeaders(headers)) {
        if (isHandshakeHeader(header.first) || asciiEqualsIgnoringCase(header.first, "host") ||
            asciiEqualsIgnoringCase(header.first, "content-length"))
            continue;
        kept.push_back(header);
    }
    return kept;
}

std::vector<std::string> WebSocketUpgrade::offeredProtocols(const HTTPHeaders& headers) {
    std::vector<std::string> protocols;
    for (const auto& [name, value] : headers)
        if (asciiEqualsIgnoringCase(name, "sec-websocket-protocol"))
            forEachListToken(value, [&](std::string_view token) { protocols.emplace_back(token); });
    return protocols;
}

namespace {

// The access-log line of one WebSocket session, written when it ends however it ends: how it
// went out, bytes each way, duration and, for a bridged one, the close code. The path is named
// without its query.
struct SessionRecord {
    SessionRecord(const std::string& host, std::string_view target, const ClientChannel& channel)
        : host(host)
        , path(target.substr(0, target.find('?')))
        , channel(channel) {}
    ~SessionRecord() {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        log::access().info("{} WebSocket {}: {}; {}up {} B, down {} B, {} ms{}", host, path, outcome,
                           closeCode ? "close " + std::to_string(*closeCode) + ", " : std::string(), up, down, ms,
                           channel.localProcess().empty() ? std::string() : ", by " + channel.localProcess());
    }
    SessionRecord(const SessionRecord&) = delete;
    SessionRecord& operator=(const SessionRecord&) = delete;

    std::string host, path;
    std::string outcome{accessWords::unanswered};
    std::optional<std::uint16_t> closeCode;
    std::uint64_t up = 0, down = 0;
    const ClientChannel& channel;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

asio::awaitable<void> tunnel(LoopContext& context, ClientChannel& channel, std::string host, std::uint16_t port,
                             RequestParser::Head head, std::string early, SessionRecord& record) {
    const WebSocketTunnel::Relayed relayed =
        co_await WebSocketTunnel::run(context, channel, std::move(host), port, std::move(head), std::move(early));
    record.outcome += relayed.opened ? ", tunnelled" : ", origin failed";
    record.up = relayed.up;
    record.down = relayed.down;
}

// The routing proxy's WebSocket is open: answer the client's handshake and bridge the two.
asio::awaitable<void> bridge(LoopContext& context, ClientChannel& channel, std::string host,
                             std::shared_ptr<UpstreamWebSocket> upstream, std::string key, std::string early,
                             SessionRecord& record) {
    if (clientGone(channel)) {
        record.outcome += ", client left before the answer";
        co_await closeUpstream(upstream, 1001);
        channel.close();
        co_return;
    }
    HTTPHeadWriter answer = HTTPHeadWriter::response(101);
    answer.header("Upgrade", "websocket");
    answer.header("Connection", "Upgrade");
    answer.header("Sec-WebSocket-Accept", webSocketAccept(key));
    if (const auto& protocol = upstream->negotiatedProtocol(); protocol && !protocol->empty())
        answer.header("Sec-WebSocket-Protocol", *protocol);
    const std::string text = std::move(answer).finish();
    if (!co_await channel.write(text)) {
        record.outcome += ", client left before the answer";
        channel.close();
        co_await closeUpstream(upstream, 1011);
        co_return;
    }
    context.telemetry().recordRouted();
    record.outcome += ", bridged";
    record.down = text.size();

    using Bridge = WebSocketBridgeHandler<ClientChannel::TLSStream>;
    ClientChannel* client = &channel;
    Bridge::Limits limits;
    limits.pingAnswer = context.limits().webSocketPingAnswer;
    limits.writeStall = context.limits().clientWriteStall;
    limits.messageBudget = context.transports().webSocketMessageBudget;
    auto handler = std::make_shared<Bridge>(channel.stream(), upstream, [client] { client->close(); }, limits, host);
    co_await Bridge::run(handler, std::move(early));
    const Bridge::Tally& tally = handler->tally();
    record.up += tally.fromClient;
    record.down += tally.toClient;
    record.closeCode = tally.closeCode;
}

} // namespace

asio::awaitable<void> WebSocketUpgrade::run(LoopContext& context, ClientChannel& channel, std::string host,
                                            std::uint16_t port, RequestParser::Head head, std::string early) {
    SessionRecord record(host, head.target, channel);
    const auto key = headerValue(head.headers, "sec-websocket-key");
    const bool routed = context.policy().decision(host, head.target, head.method) == InterceptDecision::route;
    if (!routed || !key) {
        record.outcome = routed ? "direct (no WebSocket key)" : accessWords::passThrough;
        co_await tunnel(context, channel, std::move(host), port, std::move(head), std::move(early), record);
        co_return;
    }

    record.outcome = accessWords::routed;
    WebSocketUpstreamRequest request;
    request.host = host;
    request.path = head.target;
    request.headers = forwardedHeaders(head.headers);
    request.protocols = offeredProtocols(head.headers);
    std::shared_ptr<UpstreamWebSocket> upstream;
    std::exception_ptr failure;
    try {
        upstream = co_await context.transports().webSockets->connect(std::move(request));
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw; // the engine is stopping
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        context.telemetry().stats().recordFailOpen();
        context.telemetry().recordRouteFailure(failure);
        log::engine().info("routing proxy WebSocket failed for {}: {}; failing open", host, describeError(failure));
        record.outcome = accessWords::webSocketOpenFailure(failure);
        co_await tunnel(context, channel, std::move(host), port, std::move(head), std::move(early), record);
        co_return;
    }
    co_await bridge(context, channel, std::move(host), std::move(upstream), std::string(*key), std::move(early), record);
}

} // namespace verdaquin
