#include "VerdaquinCore/InterceptEngine/FrontHTTPHandler.hpp"

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VerdaquinCore/InterceptEngine/ClientChannel.hpp"
#include "VerdaquinCore/InterceptEngine/InterceptEngine.hpp"
#include "VerdaquinCore/InterceptEngine/RequestParser.hpp"
#include "VerdaquinCore/InterceptEngine/WebSocketTunnel.hpp"
#include "VerdaquinCore/Support/Log.hpp"

namespace verdaquin {

namespace asio = boost::asio;

namespace {

// Input buffer of one connection: bytes read but not yet consumed by the parser.
struct InputBuffer {
    std::string data;
    std::size_t start = 0;

    std::string_view pending() const { return std::string_view(data).substr(start); }
    void consume(std::size_t n) { start += n; }
    // Makes room for a read of up to `n` bytes at the end; returns where to read into.
    char* prepare(std::size_t n) {
        if (start > 0 && start == data.size()) {
            data.clear();
            start = 0;
        } else if (start > 64 * 1024) {
            data.erase(0, start);
            start = 0;
        }
        filled_ = data.size();
        data.resize(filled_ + n);
        return data.data() + filled_;
    }
    void commit(std::size_t n) { data.resize(filled_ + n); }

private:
    std::size_t filled_ = 0;
};

} // namespace

asio::awaitable<void> FrontHTTPHandler::serve(InterceptEngine* engine, asio::ip::tcp::socket socket,
                                              std::string leftover, std::shared_ptr<asio::ssl::context> context,
                                              std::string host, std::uint16_t port) {
    ClientChannel channel(std::move(socket), std::move(leftover), std::move(context));
    {
        auto [ec] = co_await channel.stream().async_handshake(asio::ssl::stream_base::server,
                                                              asio::as_tuple(asio::use_awaitable));
        if (ec) {
            log::engine().debug("front error:{}", "TLSHandshakeError");
            channel.close();
            co_return;
        }
    }

    RequestParser parser;
    InputBuffer input;
    std::string body;
    bool tooLarge = false;
    constexpr std::size_t kReadSize = 64 * 1024;

    for (;;) {
        const RequestParser::Result result = parser.feed(input.pending());
        input.consume(result.consumed);
        switch (result.event) {
        case RequestParser::Event::needMore: {
            char* into = input.prepare(kReadSize);
            auto [ec, n] = co_await channel.stream().async_read_some(asio::buffer(into, kReadSize),
                                                                     asio::as_tuple(asio::use_awaitable));
            input.commit(n);
            if (ec && n == 0) {
                // The client went away (or TLS failed): nothing more to serve.
                if (ec != asio::error::eof && ec != asio::ssl::error::stream_truncated)
                    log::engine().debug("front error:{}", ec.category().name());
                channel.close();
                co_return;
            }
            break;
        }
        case RequestParser::Event::head: {
            const auto& head = parser.head();
            body.clear();
            tooLarge = head.contentLength && *head.contentLength > maxBodyBytes;
            if (head.contentLength && !tooLarge)
                body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*head.contentLength, 16u << 20)));
            if (head.webSocketUpgrade) {
                std::string early(input.pending());
                co_await WebSocketTunnel::run(engine, channel, host, port, head, std::move(early));
                co_return;
            }
            if (head.expectsContinue && !tooLarge) {
                if (!co_await channel.write("HTTP/1.1 100 Continue\r\n\r\n")) co_return;
            }
            break;
        }
        case RequestParser::Event::body:
            // Past the limit the body is measured and dropped; the request is refused at its end.
            if (!tooLarge && body.size() + result.body.size() > maxBodyBytes) {
                tooLarge = true;
                std::string().swap(body);
            }
            if (!tooLarge) body.append(result.body);
            break;
        case RequestParser::Event::messageComplete: {
            if (tooLarge) {
                co_await writePlainResponse(channel, 413, "Payload Too Large\n", false);
                co_await channel.lingeringClose();
                co_return;
            }
            ParsedRequest request = parser.head().parsedRequest(std::move(body));
            body = std::string();
            const bool keepOpen = co_await engine->dispatch(std::move(request), host, channel);
            if (!keepOpen || !channel.isOpen()) {
                channel.close();
                co_return;
            }
            break;
        }
        case RequestParser::Event::error: {
            const bool headTooLarge = parser.error() == RequestParser::Error::headTooLarge;
            log::engine().debug("front error:{}", parser.errorReason());
            if (headTooLarge)
                co_await writePlainResponse(channel, 431, "Request Header Fields Too Large\n", false);
            else
                co_await writePlainResponse(channel, 400, "Bad Request\n", false);
            co_await channel.lingeringClose();
            co_return;
        }
        }
    }
}

} // namespace verdaquin
