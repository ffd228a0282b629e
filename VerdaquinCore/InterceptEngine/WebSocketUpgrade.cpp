#include "VerdaquinCore/InterceptEngine/WebSocketUpgrade.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "VerdaquinCore/HTTPClient/ErrorDescription.hpp"
#include "VerdaquinCore/HTTPClient/HopByHopHeaders.hpp"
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

asio::awaitable<void> WebSocketUpgrade::run(LoopContext& context, ClientChannel& channel, std::string host,
                                            std::uint16_t port, RequestParser::Head head, std::string early) {
    ConnectionServices& services = context.services();
    const auto key = headerValue(head.headers, "sec-websocket-key");
    if (services.decision(host, head.target, head.method) != InterceptDecision::route || !key) {
        co_await WebSocketTunnel::run(context, channel, std::move(host), port, std::move(head), std::move(early));
        co_return;
    }

    WebSocketUpstreamRequest request;
    request.host = host;
    request.path = head.target;
    request.headers = forwardedHeaders(head.headers);
    request.protocols = offeredProtocols(head.headers);
    std::shared_ptr<UpstreamWebSocket> upstream;
    std::exception_ptr failure;
    try {
        upstream = co_await services.webSockets().connect(std::move(request));
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw; // the engine is stopping
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        services.stats().recordFailOpen();
        services.recordRouteFailure(failure);
        log::engine().info("FEP websocket failed for {}: {}; failing open", host, describeError(failure));
        co_await WebSocketTunnel::run(context, channel, std::move(host), port, std::move(head), std::move(early));
        co_return;
    }

    if (clientGone(channel)) {
        co_await closeUpstream(upstream, 1001);
        channel.close();
        co_return;
    }
    HTTPHeadWriter answer = HTTPHeadWriter::response(101);
    answer.header("Upgrade", "websocket");
    answer.header("Connection", "Upgrade");
    answer.header("Sec-WebSocket-Accept", webSocketAccept(*key));
    if (const auto& protocol = upstream->negotiatedProtocol(); protocol && !protocol->empty())
        answer.header("Sec-WebSocket-Protocol", *protocol);
    const std::string text = std::move(answer).finish();
    if (!co_await channel.write(text)) {
        channel.close();
        co_await closeUpstream(upstream, 1011);
        co_return;
    }
    services.recordRouted();

    using Bridge = WebSocketBridgeHandler<ClientChannel::TLSStream>;
    ClientChannel* client = &channel;
    Bridge::Limits limits;
    limits.pingAnswer = context.limits().webSocketPingAnswer;
    limits.writeStall = context.limits().clientWriteStall;
    limits.messageBudget = services.webSocketMessageBudget();
    auto bridge = std::make_shared<Bridge>(channel.stream(), upstream, [client] { client->close(); }, limits, host);
    co_await Bridge::run(bridge, std::move(early));
}

} // namespace verdaquin
