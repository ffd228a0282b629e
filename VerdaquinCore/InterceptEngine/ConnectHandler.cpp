#include "VerdaquinCore/InterceptEngine/ConnectHandler.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "VerdaquinCore/HTTPClient/ErrorDescription.hpp"
#include "VerdaquinCore/Capture/ClientHello.hpp"
#include "VerdaquinCore/InterceptEngine/ConnectHead.hpp"
#include "VerdaquinCore/InterceptEngine/Deadline.hpp"
#include "VerdaquinCore/InterceptEngine/FrontHTTPHandler.hpp"
#include "VerdaquinCore/InterceptEngine/LoopContext.hpp"
#include "VerdaquinCore/InterceptEngine/OriginConnector.hpp"
#include "VerdaquinCore/InterceptEngine/RelayHandler.hpp"
#include "VerdaquinCore/Support/HostName.hpp"
#include "VerdaquinCore/Support/Log.hpp"

namespace verdaquin {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

void closeSocket(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// Writes one of the front door's own answers, within the client-write limit; false when it did
// not go out whole.
asio::awaitable<bool> answer(LoopContext& context, tcp::socket& socket, std::string_view text) {
    auto written = co_await (asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable)) ||
                             expireAfter(context.limits().clientWriteStall));
    co_return written.index() == 0 && !std::get<0>(std::get<0>(written));
}

asio::awaitable<void> answerAndClose(LoopContext& context, tcp::socket& socket, std::string_view text) {
    co_await answer(context, socket, text);
    closeSocket(socket);
}

std::string badGatewayResponse(std::string_view body) {
    return "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// Raw splice: bytes relayed unchanged both ways until either side ends. `prefix` (bytes the
// client sent before the splice began) reaches the origin before anything read later. `by`: the
// local program the access line names, if known.
asio::awaitable<void> relay(LoopContext& context, tcp::socket client, tcp::socket origin, std::string host,
                            std::uint16_t port, std::string prefix, std::string by = {}) {
    // No idle limit on a splice (a quiet stream is not a dead one); keep-alive probes notice a
    // peer that vanished.
    context.applyKeepAlive(client);
    context.applyKeepAlive(origin);
    if (!prefix.empty()) {
        auto [ec, n] = co_await asio::async_write(origin, asio::buffer(prefix), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) {
            closeSocket(client);
            closeSocket(origin);
            co_return;
        }
    }
    auto closeBoth = [&client, &origin] {
        closeSocket(client);
        closeSocket(origin);
    };
    const auto started = std::chrono::steady_clock::now();
    auto [up, down] =
        co_await (RelayHandler::pump(client, origin, closeBoth) && RelayHandler::pump(origin, client, closeBoth));
    log::access().info("{}:{}: spliced (not intercepted); up {} B, down {} B, {} ms{}", host, port, up + prefix.size(),
                       down,
                       std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                           .count(),
                       by.empty() ? std::string() : ", by " + by);
}

// The origin of a splice, or nothing after the client has been told why not: 400 for the
// engine's own listener, 502 with the cause for an origin that cannot be reached. `answered`:
// the client already has its 200, so a failure only closes.
asio::awaitable<std::optional<tcp::socket>> dialForSplice(LoopContext& context, tcp::socket& client,
                                                         const std::string& host, std::uint16_t port, bool answered) {
    OriginConnector::Dialed dialed = co_await OriginConnector::dial(context, host, port);
    if (dialed.socket) co_return std::move(dialed.socket);
    if (dialed.ownListener) {
        log::engine().info("refused CONNECT {}:{}: that is this proxy's own listener", host, port);
        if (answered) {
            closeSocket(client);
        } else {
            co_await answerAndClose(context, client, ConnectHead::badHostResponse);
        }
        co_return std::nullopt;
    }
    const std::string cause = OriginConnector::describeFailure(dialed.error);
    log::engine().warn("splice to {}:{} failed: {}", host, port, cause);
    if (answered) {
        closeSocket(client);
        co_return std::nullopt;
    }
    const std::string response =
        badGatewayResponse("cannot reach " + host + ":" + std::to_string(port) + ": " + cause + "\n");
    co_await answerAndClose(context, client, response);
    co_return std::nullopt;
}

// A splice asked for by CONNECT: the origin is dialled first, so that the client's 200 means
// the tunnel is really there.
asio::awaitable<void> splice(LoopContext& context, tcp::socket client, std::string host, std::uint16_t port,
                             std::string leftover, std::string by) {
    std::optional<tcp::socket> origin = co_await dialForSplice(context, client, host, port, false);
    if (!origin) co_return;
    if (!co_await answer(context, client, ConnectHead::establishedResponse)) {
        closeSocket(client);
        closeSocket(*origin);
        co_return;
    }
    co_await relay(context, std::move(client), std::move(*origin), std::move(host), port, std::move(leftover),
                   std::move(by));
}

// A splice whose client needs no answer (it has its 200 already, or it never asked): dials
// `dialHost` and relays, the access line naming `host` (and the local program, when the trace
// knows it). `prefix` reaches the origin first.
asio::awaitable<void> spliceAnswered(LoopContext& context, tcp::socket client, std::string host, std::string dialHost,
                                     std::uint16_t port, std::string prefix, std::string by) {
    std::optional<tcp::socket> origin = co_await dialForSplice(context, client, dialHost, port, true);
    if (origin)
        co_await relay(context, std::move(client), std::move(*origin), std::move(host), port, std::move(prefix),
                       std::move(by));
}

struct HelloRead {
    /// The client closed (or failed) before its first record was complete.
    bool ended = false;
    ClientHello hello;
};

// The client's first TLS record, read into `bytes` (which may already hold what came with the
// CONNECT head; everything read stays there, to be replayed as the start of the TLS stream).
// Stops at a complete record, at the reader's limit or when the client stops. `bytes` is the
// caller's, so what was read survives a time limit that ends this read.
asio::awaitable<HelloRead> readClientHello(tcp::socket& socket, std::string& bytes) {
    HelloRead read;
    std::array<char, 4096> chunk; // lives only until the hello is read
    for (;;) {
        read.hello = ClientHello::read(bytes);
        if (read.hello.status != ClientHello::Status::needMore || bytes.size() >= ClientHello::maxBufferedBytes)
            co_return read;
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        bytes.append(chunk.data(), n);
        if (ec) {
            read.ended = true;
            co_return read;
        }
    }
}

// The protocols as a log can show them: names are the client's bytes.
std::string printableProtocols(const std::vector<std::string>& protocols) {
    std::string text;
    for (const auto& protocol : protocols) {
        if (!text.empty()) text += ", ";
        for (const char c : protocol) text += (c > 0x20 && c < 0x7f) ? c : '?';
    }
    return text;
}

// A covered host: 200 at once, then the client's hello decides. Interception speaks HTTP/1.1
// only, so a client that offers application protocols without it (a gRPC client offering only
// h2) is spliced to the origin rather than refused: interception must never break a client.
asio::awaitable<void> interceptOrSplice(LoopContext& context, tcp::socket client, std::string host,
                                        std::uint16_t port, std::string leftover,
                                        std::shared_ptr<ConnectionTrace> trace) {
    if (!co_await answer(context, client, ConnectHead::establishedResponse)) {
        closeSocket(client);
        co_return;
    }
    std::shared_ptr<asio::ssl::context> tls;
    try {
        tls = context.policy().serverContext(host);
    } catch (const std::exception& e) {
        log::engine().error("cannot MITM {}: {}", host, describeError(e));
        context.telemetry().stats().recordError();
        closeSocket(client);
        co_return;
    }
    trace->enter("tls-handshake");
    std::string bytes = std::move(leftover);
    auto read = co_await (readClientHello(client, bytes) || expireAfter(context.limits().tlsHandshake));
    if (read.index() == 1 || std::get<0>(read).ended) {
        closeSocket(client); // too slow, or gone: as for a handshake that never ends
        co_return;
    }
    const HelloRead hello = std::move(std::get<0>(read));
    if (hello.hello.offersOnlyOtherProtocols()) {
        log::engine().info("spliced {}: the client speaks only {}", host, printableProtocols(hello.hello.protocols));
        trace->enter("splice");
        co_await spliceAnswered(context, std::move(client), host, host, port, std::move(bytes), trace->localProcess);
        co_return;
    }
    co_await FrontHTTPHandler::serve(context, std::move(client), std::move(bytes), std::move(tls), std::move(host), port,
                                     std::move(trace));
}

// The CONNECT head, read within the head limit; needMore when the client closed or ran out of
// time first.
asio::awaitable<ConnectHead::Outcome> readHead(tcp::socket& socket) {
    ConnectHead head;
    ConnectHead::Outcome outcome;
    // On the heap and freed once the head is read: this frame lives as long as the
    // connection, and an idle intercepted connection should not keep 16 KiB for it.
    constexpr std::size_t kBufferSize = ConnectHead::maxBytes + 1;
    auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.get(), kBufferSize),
                                                       asio::as_tuple(asio::use_awaitable));
        if (n > 0) outcome = head.feed(std::string_view(buffer.get(), n));
        if (outcome.status != ConnectHead::Status::needMore || ec) co_return outcome;
    }
}

} // namespace

asio::awaitable<void> ConnectHandler::run(LoopContext& context, tcp::socket socket,
                                          std::shared_ptr<ConnectionTrace> trace) {
    trace->enter("connect-head");
    auto read = co_await (readHead(socket) || expireAfter(context.limits().connectHead));
    if (read.index() == 1) {
        closeSocket(socket); // too slow: a client that never finishes its head holds nothing here
        co_return;
    }
    ConnectHead::Outcome outcome = std::move(std::get<0>(read));
    switch (outcome.status) {
    case ConnectHead::Status::needMore:
        co_return; // closed before a complete head
    case ConnectHead::Status::tooLarge:
        closeSocket(socket);
        co_return;
    case ConnectHead::Status::notConnect:
        co_await answerAndClose(context, socket, ConnectHead::notAllowedResponse);
        co_return;
    case ConnectHead::Status::complete:
        break;
    }

    ConnectTarget target = std::move(*outcome.target);
    // Rules, leaves, upstream URLs and splices only ever see the canonical name: anything that is
    // not a host name is refused here, before the tunnel is even granted. Outside the TCP port
    // range there is no origin to contact either.
    std::optional<std::string> host = canonicalHostName(target.host);
    if (host) trace->host = *host;
    if (!host || !target.portInRange()) {
        co_await answerAndClose(context, socket, ConnectHead::badHostResponse);
        co_return;
    }
    const auto port = static_cast<std::uint16_t>(target.port);
    // Only HTTPS on its own port is intercepted: requests are sent upstream as "https://" + host
    // + path, which names port 443, so a tunnel to any other port goes through untouched.
    if (port == 443 && context.policy().shouldIntercept(*host)) {
        co_await interceptOrSplice(context, std::move(socket), std::move(*host), port, std::move(target.leftover),
                                   std::move(trace));
    } else {
        trace->enter("splice");
        co_await splice(context, std::move(socket), std::move(*host), port, std::move(target.leftover),
                        trace->localProcess);
    }
}

asio::awaitable<void> ConnectHandler::runCaptured(LoopContext& context, tcp::socket socket, tcp::endpoint destination,
                                                  bool served, std::shared_ptr<ConnectionTrace> trace) {
    // Whatever is not intercepted goes to the address the client was connecting to, never to one
    // looked up for the name in its hello: a name cannot steer a connection elsewhere.
    const std::string address = destination.address().to_string();
    const std::uint16_t port = destination.port();
    trace->host = address;
    if (!served) {
        trace->enter("splice");
        co_await spliceAnswered(context, std::move(socket), address, address, port, {}, trace->localProcess);
        co_return;
    }
    trace->enter("client-hello");
    std::string bytes;
    auto read = co_await (readClientHello(socket, bytes) || expireAfter(context.limits().tlsHandshake));
    if (read.index() == 0 && std::get<0>(read).ended) {
        closeSocket(socket); // gone before its first record: nothing to carry anywhere
        co_return;
    }
    // A client that sends nothing in time may be one whose server speaks first: it goes through
    // untouched, with whatever it did send.
    const ClientHello hello = read.index() == 0 ? std::get<0>(read).hello : ClientHello{};
    std::optional<std::string> name;
    if (hello.status == ClientHello::Status::serverName) name = canonicalHostName(hello.serverName);
    if (!name || port != 443 || !context.policy().shouldIntercept(*name)) {
        trace->enter("splice");
        co_await spliceAnswered(context, std::move(socket), name.value_or(address), address, port, std::move(bytes),
                                trace->localProcess);
        co_return;
    }
    trace->host = *name;
    if (hello.offersOnlyOtherProtocols()) {
        log::engine().info("spliced {}: the client speaks only {}", *name, printableProtocols(hello.protocols));
        trace->enter("splice");
        co_await spliceAnswered(context, std::move(socket), *name, address, port, std::move(bytes), trace->localProcess);
        co_return;
    }
    std::shared_ptr<asio::ssl::context> tls;
    try {
        tls = context.policy().serverContext(*name);
    } catch (const std::exception& e) {
        log::engine().error("cannot MITM {}: {}", *name, describeError(e));
        context.telemetry().stats().recordError();
        closeSocket(socket);
        co_return;
    }
    co_await FrontHTTPHandler::serve(context, std::move(socket), std::move(bytes), std::move(tls), *name, port,
                                     std::move(trace));
}

} // namespace verdaquin
