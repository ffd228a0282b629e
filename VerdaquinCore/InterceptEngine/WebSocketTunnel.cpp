#include "VerdaquinCore/InterceptEngine/WebSocketTunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "VerdaquinCore/HTTPClient/ErrorDescription.hpp"
#include "VerdaquinCore/HTTPClient/UpstreamCertificateCheck.hpp"
#include "VerdaquinCore/InterceptEngine/ClientChannel.hpp"
#include "VerdaquinCore/InterceptEngine/HTTPHeadWriter.hpp"
#include "VerdaquinCore/InterceptEngine/LoopContext.hpp"
#include "VerdaquinCore/InterceptEngine/OriginConnector.hpp"
#include "VerdaquinCore/InterceptEngine/RelayHandler.hpp"
#include "VerdaquinCore/Support/Log.hpp"

namespace verdaquin {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

std::string WebSocketTunnel::handshakeText(const RequestParser::Head& head) {
    HTTPHeadWriter text = HTTPHeadWriter::request(head.method, head.target);
    for (const auto& [name, value] : head.headers) text.header(name, value);
    return std::move(text).finish();
}

asio::awaitable<WebSocketTunnel::Relayed> WebSocketTunnel::run(LoopContext& context, ClientChannel& channel, std::string host,
                                           std::uint16_t port, RequestParser::Head head, std::string early) {
    using OriginStream = asio::ssl::stream<tcp::socket>;
    std::unique_ptr<OriginStream> origin;
    try {
        tcp::socket socket = co_await OriginConnector::connect(context, host, port);
        context.applyKeepAlive(socket);
        origin = std::make_unique<OriginStream>(std::move(socket), *context.transports().clientTLS);
        if (!SSL_set_tlsext_host_name(origin->native_handle(), host.c_str()))
            throw boost::system::system_error(asio::error::invalid_argument);
        origin->set_verify_callback(UpstreamCertificateCheck(asio::ssl::host_name_verification(host)));
        co_await origin->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    } catch (const std::exception& e) {
        context.telemetry().stats().recordError();
        log::engine().error("websocket direct error for {}: {}", host, describeError(e));
        channel.close();
        co_return Relayed{};
    }

    std::string opening = handshakeText(head) + early;
    auto [ec, n] = co_await asio::async_write(*origin, asio::buffer(opening), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
        channel.close();
        co_return Relayed{};
    }
    context.telemetry().stats().recordDirect();

    OriginStream* originStream = origin.get();
    auto closeBoth = [&channel, originStream] {
        channel.close();
        boost::system::error_code ignored;
        originStream->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        originStream->next_layer().close(ignored);
    };
    auto [up, down] = co_await (RelayHandler::pump(channel.stream(), *origin, closeBoth) &&
                                RelayHandler::pump(*origin, channel.stream(), closeBoth));
    co_return Relayed{true, opening.size() + up, down};
}

} // namespace verdaquin
