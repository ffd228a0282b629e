#include "VerdaquinCore/InterceptEngine/ConnectHandler.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "VerdaquinCore/HTTPClient/ErrorDescription.hpp"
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

// Raw splice: bytes relayed unchanged both ways until either side ends. Client bytes that arrive
// while the origin connection is being opened wait in the socket and follow the leftover bytes.
asio::awaitable<void> splice(LoopContext& context, tcp::socket client, std::string host, std::uint16_t port,
                             std::string leftover) {
    tcp::socket origin(client.get_executor());
    try {
        origin = co_await OriginConnector::connect(context, host, port);
    } catch (const boost::system::system_error&) {
        closeSocket(client);
        co_return;
    }
    // No idle limit on a splice (a quiet stream is not a dead one); keep-alive probes notice a
    // peer that vanished.
    context.applyKeepAlive(client);
    context.applyKeepAlive(origin);
    if (!leftover.empty()) {
        auto [ec, n] = co_await asio::async_write(origin, asio::buffer(leftover), asio::as_tuple(asio::use_awaitable));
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
    log::access().info("{}:{} splice up {} B down {} B {} ms", host, port, up, down,
                       std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                           .count());
}

asio::awaitable<void> intercept(LoopContext& context, tcp::socket client, std::string host, std::uint16_t port,
                                std::string leftover, std::shared_ptr<ConnectionTrace> trace) {
    std::shared_ptr<asio::ssl::context> tls;
    try {
        tls = context.services().serverContext(host);
    } catch (const std::exception& e) {
        log::engine().error("cannot MITM {}: {}", host, describeError(e));
        context.services().stats().recordError();
        closeSocket(client);
        co_return;
    }
    co_await FrontHTTPHandler::serve(context, std::move(client), std::move(leftover), std::move(tls), std::move(host),
                                     port, std::move(trace));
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
    if (outcome.status == ConnectHead::Status::needMore) co_return; // closed before a complete head
    switch (outcome.status) {
    case ConnectHead::Status::tooLarge:
        closeSocket(socket);
        co_return;
    case ConnectHead::Status::notConnect: {
        co_await asio::async_write(socket, asio::buffer(ConnectHead::notAllowedResponse),
                                   asio::as_tuple(asio::use_awaitable));
        closeSocket(socket);
        co_return;
    }
    case ConnectHead::Status::needMore:
    case ConnectHead::Status::complete:
        break;
    }

    ConnectTarget target = std::move(*outcome.target);
    // Rules, leaves, upstream URLs and splices only ever see the canonical name: anything that is
    // not a host name is refused here, before the tunnel is even granted.
    std::optional<std::string> host = canonicalHostName(target.host);
    if (host) trace->host = *host;
    if (!host) {
        co_await asio::async_write(socket, asio::buffer(ConnectHead::badHostResponse),
                                   asio::as_tuple(asio::use_awaitable));
        closeSocket(socket);
        co_return;
    }
    {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(ConnectHead::establishedResponse),
                                                  asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return;
    }
    // Outside the TCP port range there is no origin to contact.
    if (!target.portInRange()) {
        closeSocket(socket);
        co_return;
    }
    const auto port = static_cast<std::uint16_t>(target.port);
    // Only HTTPS on its own port is intercepted: requests are sent upstream as "https://" + host
    // + path, which names port 443, so a tunnel to any other port goes through untouched.
    if (port == 443 && context.services().shouldIntercept(*host)) {
        trace->enter("tls-handshake");
        co_await intercept(context, std::move(socket), std::move(*host), port, std::move(target.leftover), trace);
    } else {
        trace->enter("splice");
        co_await splice(context, std::move(socket), std::move(*host), port, std::move(target.leftover));
    }
}

} // namespace verdaquin
