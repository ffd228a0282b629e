#include "VerdaquinCore/InterceptEngine/FrontHTTPHandler.hpp"

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VerdaquinCore/HTTP/RequestBody.hpp"
#include "VerdaquinCore/InterceptEngine/ClientChannel.hpp"
#include "VerdaquinCore/InterceptEngine/Deadline.hpp"
#include "VerdaquinCore/InterceptEngine/Dispatch.hpp"
#include "VerdaquinCore/InterceptEngine/LoopContext.hpp"
#include "VerdaquinCore/InterceptEngine/RequestParser.hpp"
#include "VerdaquinCore/InterceptEngine/WebSocketUpgrade.hpp"
#include "VerdaquinCore/Support/Log.hpp"
#include "VerdaquinCore/Support/Url.hpp"

namespace verdaquin {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Read buffer of one connection. The parser consumes everything it is given before asking for
// more, so a read only ever happens with nothing pending, and the bytes of one read stay where
// they are until they are used up. Between requests the connection reads into a small buffer
// that lives in the coroutine frame (a whole small request usually fits); a large one is taken
// only while a request is being received and is given back when the next request begins, so an
// idle kept-alive connection holds no read buffer.
class InputBuffer {
public:
    static constexpr std::size_t kSmallSize = 2048;
    static constexpr std::size_t kLargeSize = 64 * 1024;

    std::string_view pending() const { return std::string_view(data_ + start_, end_ - start_); }
    void consume(std::size_t n) { start_ += n; }

    // Where the next read goes: `betweenRequests` picks the small buffer.
    boost::asio::mutable_buffer prepare(bool betweenRequests) {
        if (betweenRequests) {
            large_.reset();
            data_ = small_;
            start_ = end_ = 0;
            return boost::asio::buffer(small_, kSmallSize);
        }
        if (!large_) large_ = std::make_unique_for_overwrite<char[]>(kLargeSize);
        data_ = large_.get();
        start_ = end_ = 0;
        return boost::asio::buffer(data_, kLargeSize);
    }
    void commit(std::size_t n) { end_ = n; }

private:
    char small_[kSmallSize];
    std::unique_ptr<char[]> large_;
    char* data_ = small_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// Whether the request's Host header names `host` (lower-case), with no port or `port`.
bool hostHeaderNames(const HTTPHeaders& headers, const std::string& host, std::uint16_t port) {
    const auto value = headerValue(headers, "host");
    if (!value) return false;
    std::string_view text = *value;
    const bool bracketed = !text.empty() && text.front() == '[';
    const auto close = bracketed ? text.find(']') : std::string_view::npos;
    const auto colon = bracketed ? (close == std::string_view::npos ? close : text.find(':', close))
                                 : text.rfind(':');
    std::string_view name = text.substr(0, colon);
    if (bracketed && close != std::string_view::npos) name = text.substr(1, close - 1);
    if (colon != std::string_view::npos && text.substr(colon + 1) != std::to_string(port)) return false;
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return asciiEqualsIgnoringCase(name, host);
}

// A body that cannot be kept is logged once here; the caller refuses its request.
bool keep(RequestBodyBuilder& body, std::string_view piece) {
    try {
        body.append(piece);
        return true;
    } catch (const std::system_error& error) {
        log::engine().error("request body not kept: {}", error.what());
        body.reset();
        return false;
    }
}

std::shared_ptr<const RequestBody> finishBody(RequestBodyBuilder& body) {
    try {
        return body.finish();
    } catch (const std::system_error& error) {
        log::engine().error("request body not kept: {}", error.what());
        body.reset();
        return nullptr;
    }
}

// What a connection was waiting for when its read ran out of time.
enum class Waiting { idle, head, body };

asio::awaitable<void> endTimedOut(ClientChannel& channel, Waiting waiting) {
    switch (waiting) {
    case Waiting::idle:
        co_await channel.gracefulClose();
        co_return;
    case Waiting::head:
        log::engine().debug("front error:{}", "RequestHeadTimeout");
        co_await writePlainResponse(channel, 408, "Request Timeout\n", false);
        co_await channel.lingeringClose();
        co_return;
    case Waiting::body:
        // The client has gone quiet: nothing is on its way that closing could cut off.
        log::engine().debug("front error:{}", "RequestBodyTimeout");
        co_await writePlainResponse(channel, 408, "Request Timeout\n", false);
        co_await channel.gracefulClose();
        co_return;
    }
}

} // namespace

asio::awaitable<void> FrontHTTPHandler::serve(LoopContext& context, asio::ip::tcp::socket socket,
                                              std::string leftover, std::shared_ptr<asio::ssl::context> tls,
                                              std::string host, std::uint16_t port,
                                              std::shared_ptr<ConnectionTrace> trace) {
    const EngineLimits& limits = context.limits();
    ClientChannel channel(std::move(socket), std::move(leftover), std::move(tls), limits.clientWriteStall,
                          context.clientWaits());
    channel.setLocalProcess(trace->localProcess);
    {
        auto handshake = co_await (channel.stream().async_handshake(asio::ssl::stream_base::server,
                                                                    asio::as_tuple(asio::use_awaitable)) ||
                                   expireAfter(limits.tlsHandshake));
        if (handshake.index() == 1 || std::get<0>(std::get<0>(handshake))) {
            log::engine().debug("front error:{}", handshake.index() == 1 ? "TLSHandshakeTimeout" : "TLSHandshakeError");
            if (handshake.index() == 0) {
                if (const auto alert = RefusedLeaves::refusalAlert(std::get<0>(std::get<0>(handshake))))
                    context.noteRefusedLeaf(channel.socket(), host, *alert, *trace);
            }
            channel.close();
            co_return;
        }
    }
    trace->enter("request");

    RequestParser parser;
    InputBuffer input;
    RequestBodyBuilder body(limits.bodyMemory, limits.bodySpoolDirectory, context.transports().spoolBudget);
    bool tooLarge = false;
    // The body could not be kept (no space for its file, say): the rest is read and dropped,
    // and the request is refused at its end.
    bool unstorable = false;
    bool betweenRequests = true;
    // When the head of the request being received must be complete (its first byte came in).
    std::optional<ClientChannel::Clock::time_point> headDeadline;

    for (;;) {
        const RequestParser::Result result = parser.feed(input.pending());
        input.consume(result.consumed);
        switch (result.event) {
        case RequestParser::Event::needMore: {
            // (Everything fed so far was consumed: nothing is pending.)
            const bool idle = betweenRequests && !headDeadline;
            const asio::mutable_buffer into = input.prepare(idle);
            // Idle between requests, a head under way (whole), or a body (each read: a slow upload
            // is still an upload, one that has stopped is not).
            const auto deadline = headDeadline ? *headDeadline
                                  : betweenRequests ? ClientChannel::Clock::now() + limits.keepAliveIdle
                                                    : ClientChannel::Clock::now() + limits.requestBodyStall;
            const ClientChannel::Read read = co_await channel.read(into, deadline, idle);
            if (read.outcome != ClientChannel::Read::Outcome::read) {
                // Only an idle connection is told to stop: it ends as an idle one that timed out.
                co_await endTimedOut(channel, headDeadline ? Waiting::head
                                              : betweenRequests ? Waiting::idle
                                                                : Waiting::body);
                co_return;
            }
            const auto ec = read.error;
            const auto n = read.bytes;
            input.commit(n);
            if (betweenRequests && n > 0 && !headDeadline)
                headDeadline = ClientChannel::Clock::now() + limits.requestHead;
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
            betweenRequests = false;
            headDeadline.reset();
            const auto& head = parser.head();
            body.reset();
            unstorable = false;
            tooLarge = head.contentLength && *head.contentLength > maxBodyBytes;
            if (head.contentLength && !tooLarge) body.expect(*head.contentLength);
            if (head.webSocketUpgrade) {
                // The handshake is replayed to the origin as it came: it must be for the host
                // this connection was opened (and its certificate issued) for.
                if (!hostHeaderNames(head.headers, host, port)) {
                    log::engine().debug("front error:{}", "WebSocketHostMismatch");
                    co_await writePlainResponse(channel, 400, "Bad Request\n", false);
                    co_await channel.lingeringClose();
                    co_return;
                }
                std::string early(input.pending());
                trace->enter("websocket");
                co_await WebSocketUpgrade::run(context, channel, host, port, head, std::move(early));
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
                body.reset();
            }
            if (!tooLarge && !unstorable) unstorable = !keep(body, result.body);
            break;
        case RequestParser::Event::messageComplete: {
            if (tooLarge) {
                co_await writePlainResponse(channel, 413, "Payload Too Large\n", false);
                co_await channel.lingeringClose();
                co_return;
            }
            std::shared_ptr<const RequestBody> complete;
            if (!unstorable) complete = finishBody(body);
            if (!complete) {
                co_await writePlainResponse(channel, 503, "Service Unavailable\n", false);
                co_await channel.lingeringClose();
                co_return;
            }
            betweenRequests = true;
            ParsedRequest request = parser.takeRequest(std::move(complete));
            trace->enter("dispatch");
            const bool keepOpen = co_await dispatch(context, std::move(request), host, channel);
            trace->enter("request");
            if (!keepOpen || !channel.isOpen() || context.draining()) {
                co_await channel.gracefulClose();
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
