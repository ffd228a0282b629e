#include "VerdaquinCore/Upstream/LiveWebSocketConnector.hpp"

#include <cstdint>
#include <map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "VerdaquinCore/HTTPClient/BackgroundTask.hpp"
#include "VerdaquinCore/HTTP/HopByHopHeaders.hpp"
#include "VerdaquinCore/HTTPClient/UpstreamCertificateCheck.hpp"
#include "VerdaquinCore/HTTPClient/UpstreamTLSContext.hpp"
#include "VerdaquinCore/Support/OutboundSocket.hpp"
#include "VerdaquinCore/Support/Url.hpp"
#include "VerdaquinCore/Upstream/LiveUpstreams.hpp"
#include "VerdaquinCore/Upstream/RoutingHeaders.hpp"
#include "VerdaquinCore/Upstream/WebSocketConnectError.hpp"

namespace verdaquin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct LiveWebSocketConnector::Transport {
    std::shared_ptr<asio::ssl::context> tls;
    std::vector<ConnectTo> connectTo;
    std::chrono::milliseconds openTimeout;
    std::chrono::milliseconds closeTimeout;
};

namespace {

// Handshake names the WebSocket client sets itself, and the routing headers set below: a
// forwarded header must never replace or double them.
bool isManagedHandshakeHeader(std::string_view name) {
    static constexpr std::string_view managed[] = {
        "host", "content-length", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version",
        "sec-websocket-extensions", "sec-websocket-protocol", "sec-websocket-accept"};
    for (auto m : managed)
        if (asciiEqualsIgnoringCase(name, m)) return true;
    return routingHeaders::isRoutingHeader(name) || isHopByHopHeader(name);
}

// RFC 6455 7.4: 1005, 1006 and 1015 are for local use, other codes outside these ranges are not
// defined for sending. The routing proxy then gets a normal closure.
std::uint16_t sendableCloseCode(std::optional<std::uint16_t> code) {
    if (!code) return 1000;
    const std::uint16_t c = *code;
    if ((c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014) || (c >= 3000 && c <= 4999)) return c;
    return 1000;
}

// A close reason fits 123 bytes; cut at a character boundary so it stays UTF-8.
std::string fittedReason(std::string reason) {
    if (reason.size() <= 123) return reason;
    std::size_t end = 123;
    while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80) --end;
    reason.resize(end);
    return reason;
}

int certificateFailure(SSL* ssl) {
    const long result = SSL_get_verify_result(ssl);
    if (result == X509_V_ERR_CERT_HAS_EXPIRED) return URLError::serverCertificateHasBadDate;
    if (result == X509_V_ERR_CERT_NOT_YET_VALID) return URLError::serverCertificateNotYetValid;
    if (result != X509_V_OK) return URLError::serverCertificateUntrusted;
    return URLError::secureConnectionFailed;
}

bool isIPAddress(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

template <typename NextLayer> struct Layers;

template <> struct Layers<tcp::socket> {
    static tcp::socket make(asio::any_io_executor executor, const std::shared_ptr<asio::ssl::context>&) {
        return tcp::socket(executor);
    }
    static constexpr bool secure = false;
};

template <> struct Layers<asio::ssl::stream<tcp::socket>> {
    static asio::ssl::stream<tcp::socket> make(asio::any_io_executor executor,
                                               const std::shared_ptr<asio::ssl::context>& tls) {
        return asio::ssl::stream<tcp::socket>(executor, *tls);
    }
    static constexpr bool secure = true;
};

// A waiter for one ping's pong; woken by cancelling its timer.
struct PongWaiter {
    explicit PongWaiter(const asio::any_io_executor& executor) : timer(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool answered = false;
    bool woken = false;
};

template <typename NextLayer>
class BeastUpstreamWebSocket : public UpstreamWebSocket,
                               public std::enable_shared_from_this<BeastUpstreamWebSocket<NextLayer>> {
public:
    using Self = BeastUpstreamWebSocket<NextLayer>;

    BeastUpstreamWebSocket(asio::any_io_executor executor, std::shared_ptr<const LiveWebSocketConnector::Transport> transport)
        : transport_(std::move(transport))
        , ws_(Layers<NextLayer>::make(executor, transport_->tls))
        , deadline_(executor)
        , closeEnded_(executor, asio::steady_timer::time_point::max()) {
        ws_.read_message_max(LiveWebSocketConnector::maxMessageBytes);
        ws_.auto_fragment(false);
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong) onPong(std::string(payload));
        });
    }

    ~BeastUpstreamWebSocket() override { dropConnection(); }

    const std::optional<std::string>& negotiatedProtocol() const override { return protocol_; }

    static asio::awaitable<std::shared_ptr<UpstreamWebSocket>> open(std::shared_ptr<Self> self, std::string host,
                                                                   std::uint16_t port, std::string hostField,
                                                                   std::string target, HTTPHeaders headers,
                                                                   std::vector<std::string> offered, HTTPHeaders routing);

    asio::awaitable<void> send(WebSocketMessage message) override {
        ws_.text(message.isText());
        auto [ec, n] = co_await ws_.async_write(asio::buffer(message.data), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) throw URLError(URLError::networkConnectionLost, ec.message());
    }

    asio::awaitable<void> ping() override {
        if (ended_) throw URLError(URLError::networkConnectionLost, "closed");
        const std::string payload = std::to_string(++pingCount_);
        auto waiter = std::make_shared<PongWaiter>(ws_.get_executor());
        pongs_[payload] = waiter;
        const websocket::ping_data data(payload.data(), payload.size());
        auto [ec] = co_await ws_.async_ping(data, asio::as_tuple(asio::use_awaitable));
        if (!ec && !waiter->woken) co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        pongs_.erase(payload);
        if (ec || !waiter->answered) throw URLError(URLError::networkConnectionLost, "no pong");
    }

    asio::awaitable<WebSocketEvent> receive() override {
        if (ended_) throw URLError(URLError::networkConnectionLost, "closed");
        if (closing_) {
            auto outcome = closeOutcome();
            co_return co_await std::move(outcome);
        }
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (!ec) {
            std::string data = beast::buffers_to_string(buffer.data());
            co_return WebSocketEvent::message(ws_.got_text() ? WebSocketMessage::text(std::move(data))
                                                             : WebSocketMessage::binary(std::move(data)));
        }
        ended_ = true;
        wakePongWaiters();
        if (ec == websocket::error::closed) {
            const websocket::close_reason& reason = ws_.reason();
            std::optional<std::uint16_t> code;
            if (reason.code != websocket::close_code::none) code = static_cast<std::uint16_t>(reason.code);
            std::optional<std::string> text;
            if (!reason.reason.empty()) text = std::string(reason.reason.data(), reason.reason.size());
            co_return WebSocketEvent::close(code, std::move(text));
        }
        if (ec == websocket::error::message_too_big) throw URLError(URLError::dataLengthExceedsMaximum);
        throw URLError(URLError::networkConnectionLost, ec.message());
    }

    asio::awaitable<void> close(std::optional<std::uint16_t> code, std::optional<std::string> reason) override {
        if (closing_) co_return;
        closing_ = true;
        websocket::close_reason frame(sendableCloseCode(code));
        if (reason) {
            const std::string fitted = fittedReason(*reason);
            frame.reason.assign(fitted.data(), fitted.size());
        }
        // The handshake runs on its own (its completion is not the caller's business), bounded
        // so that a routing proxy that never answers does not keep the connection.
        arm(transport_->closeTimeout);
        startBackgroundTask(ws_.get_executor(), closeHandshake(this->shared_from_this(), frame),
                            "routing proxy WebSocket close");
        co_return;
    }

private:
    static asio::awaitable<void> closeHandshake(std::shared_ptr<Self> self, websocket::close_reason frame) {
        co_await self->ws_.async_close(frame, asio::as_tuple(asio::use_awaitable));
        self->disarm();
        self->dropConnection();
        self->closeDone();
    }

    // A read started once our close handshake is under way is not handed to Beast: in Beast 1.81
    // such a read and the close operation can end up waiting on each other for good (seen when a
    // message arrived just after our close went out and the next read began), and no socket
    // event can wake either of them. The close reads the peer's answer itself; this waits for
    // it and reports its outcome.
    asio::awaitable<WebSocketEvent> closeOutcome() {
        if (!closeDone_) co_await closeEnded_.async_wait(asio::as_tuple(asio::use_awaitable));
        ended_ = true;
        wakePongWaiters();
        const websocket::close_reason& reason = ws_.reason();
        if (reason.code == websocket::close_code::none)
            throw URLError(URLError::networkConnectionLost, "closed");
        std::optional<std::string> text;
        if (!reason.reason.empty()) text = std::string(reason.reason.data(), reason.reason.size());
        co_return WebSocketEvent::close(static_cast<std::uint16_t>(reason.code), std::move(text));
    }

    void closeDone() {
        closeDone_ = true;
        closeEnded_.cancel();
    }

    // Closing the socket is the one thing that ends every pending operation (resolution aside,
    // which is cancelled): that is how the open and close deadlines are enforced.
    static asio::awaitable<void> watch(std::shared_ptr<Self> self, std::uint64_t generation) {
        auto [ec] = co_await self->deadline_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec || generation != self->generation_) co_return;
        self->expired_ = true;
        if (self->resolver_) self->resolver_->cancel();
        self->dropConnection();
        if (self->closing_) self->closeDone();
    }

    void arm(std::chrono::milliseconds after) {
        ++generation_;
        deadline_.expires_after(after);
        startBackgroundTask(ws_.get_executor(), watch(this->shared_from_this(), generation_),
                            "routing proxy WebSocket deadline");
    }

    void disarm() {
        ++generation_;
        deadline_.cancel();
    }

    void dropConnection() {
        error_code ignored;
        auto& socket = beast::get_lowest_layer(ws_);
        if (socket.is_open()) {
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        }
    }

    void onPong(const std::string& payload) {
        auto it = pongs_.find(payload);
        if (it == pongs_.end()) return;
        it->second->answered = true;
        it->second->woken = true;
        it->second->timer.cancel();
    }

    void wakePongWaiters() {
        for (auto& [payload, waiter] : pongs_) {
            waiter->woken = true;
            waiter->timer.cancel();
        }
    }

    std::shared_ptr<const LiveWebSocketConnector::Transport> transport_;
    websocket::stream<NextLayer> ws_;
    asio::steady_timer deadline_;
    std::uint64_t generation_ = 0;
    bool expired_ = false;
    std::optional<tcp::resolver> resolver_;
    std::optional<std::string> protocol_;
    bool closing_ = false;
    bool closeDone_ = false;
    asio::steady_timer closeEnded_; // cancelled when the close handshake has ended either way
    bool ended_ = false;
    std::uint64_t pingCount_ = 0;
    std::map<std::string, std::shared_ptr<PongWaiter>> pongs_;
};

// A failed opening handshake: an answer that breaks the HTTP or WebSocket rules is a bad server
// response; anything else means the connection went away.
int handshakeFailure(const error_code& ec) {
    if (ec == beast::http::error::end_of_stream || ec == beast::http::error::partial_message)
        return URLError::networkConnectionLost;
    const auto& http = beast::http::make_error_code(beast::http::error::end_of_stream).category();
    const auto& ws = websocket::make_error_code(websocket::error::closed).category();
    if (ec.category() == http || ec.category() == ws) return URLError::badServerResponse;
    return URLError::networkConnectionLost;
}

template <typename NextLayer>
asio::awaitable<std::shared_ptr<UpstreamWebSocket>> BeastUpstreamWebSocket<NextLayer>::open(
    std::shared_ptr<Self> self, std::string host, std::uint16_t port, std::string hostField, std::string target,
    HTTPHeaders headers, std::vector<std::string> offered, HTTPHeaders routing) {
    self->arm(self->transport_->openTimeout);
    auto failed = [&self](int code) {
        self->disarm();
        self->dropConnection();
        return URLError(self->expired_ ? static_cast<int>(URLError::timedOut) : code);
    };

    const auto [address, addressPort] = ConnectTo::target(self->transport_->connectTo, host, port);

    self->resolver_.emplace(self->ws_.get_executor());
    const std::string service = std::to_string(addressPort);
    auto [resolveError, endpoints] =
        co_await self->resolver_->async_resolve(address, service, asio::as_tuple(asio::use_awaitable));
    self->resolver_.reset();
    if (resolveError) throw failed(URLError::cannotFindHost);
    if (self->expired_) throw failed(URLError::timedOut);

    // Opened and marked like every outbound socket of ours, so a transparent capture lets it by.
    auto& socket = beast::get_lowest_layer(self->ws_);
    const auto connectError = co_await connectOutbound(&socket, std::move(endpoints));
    if (connectError) throw failed(URLError::cannotConnectToHost);
    // A frame goes out as two TLS records (header, payload); with Nagle the second waits for
    // the peer's delayed acknowledgement of the first, some 40 ms per large message.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);

    if constexpr (Layers<NextLayer>::secure) {
        auto& tls = self->ws_.next_layer();
        if (!isIPAddress(host) && !SSL_set_tlsext_host_name(tls.native_handle(), host.c_str()))
            throw failed(URLError::secureConnectionFailed);
        tls.set_verify_mode(asio::ssl::verify_peer);
        tls.set_verify_callback(UpstreamCertificateCheck(asio::ssl::host_name_verification(host)));
        auto [tlsError] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        if (tlsError) throw failed(certificateFailure(tls.native_handle()));
    }

    // Beast fills in the handshake's own fields first; the decorator then adds the forwarded
    // headers, the offered subprotocols and the routing headers.
    std::string joined;
    for (const auto& p : offered) joined += (joined.empty() ? "" : ", ") + p;
    self->ws_.set_option(websocket::stream_base::decorator([headers, joined, routing](websocket::request_type& request) {
        request.erase(beast::http::field::user_agent);
        for (const auto& [name, value] : headers)
            if (!isManagedHandshakeHeader(name)) request.insert(name, value);
        if (!joined.empty()) request.set(beast::http::field::sec_websocket_protocol, joined);
        for (const auto& [name, value] : routing) request.set(name, value);
    }));
    websocket::response_type response;
    auto [handshakeError] = co_await self->ws_.async_handshake(response, hostField, target,
                                                               asio::as_tuple(asio::use_awaitable));
    if (handshakeError) {
        const int status = response.result_int();
        if (!self->expired_ && (handshakeError == websocket::error::upgrade_declined || (status != 0 && status != 101))) {
            self->disarm();
            self->dropConnection();
            throw WebSocketConnectError::upstreamAnswered(status);
        }
        throw failed(handshakeFailure(handshakeError));
    }
    self->disarm();

    if (auto accepted = response.find(beast::http::field::sec_websocket_protocol); accepted != response.end()) {
        std::string chosen(accepted->value());
        bool wasOffered = false;
        for (const auto& p : offered) wasOffered = wasOffered || p == chosen;
        // RFC 6455 4.1: a subprotocol the client did not offer fails the connection.
        if (!wasOffered) {
            self->dropConnection();
            throw URLError(URLError::badServerResponse, "unoffered subprotocol");
        }
        self->protocol_ = std::move(chosen);
    }
    co_return self;
}

} // namespace

LiveWebSocketConnector::LiveWebSocketConnector(std::string proxyBase, std::shared_ptr<SessionStore> sessionStore,
                                               std::shared_ptr<TokenProvider> tokens,
                                               const HTTPSessionConfiguration& transport,
                                               std::chrono::milliseconds openTimeout,
                                               std::chrono::milliseconds closeTimeout)
    : proxyBase_(std::move(proxyBase))
    , sessionStore_(std::move(sessionStore))
    , tokens_(std::move(tokens)) {
    auto t = std::make_shared<Transport>();
    t->tls = sharedUpstreamTLSContext(transport.extraCAFiles);
    t->connectTo = transport.connectTo;
    t->openTimeout = openTimeout;
    t->closeTimeout = closeTimeout;
    transport_ = std::move(t);
}

LiveWebSocketConnector::~LiveWebSocketConnector() = default;

std::optional<std::string> LiveWebSocketConnector::webSocketURL(std::string_view proxyBase, std::string_view host,
                                                                std::string_view path) {
    std::string url = LiveUpstreams::routingURL(proxyBase, host, path);
    const auto colon = url.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string scheme = asciiLowercase(std::string_view(url).substr(0, colon));
    if (scheme == "https") {
        url.replace(0, colon, "wss");
    } else if (scheme == "http") {
        url.replace(0, colon, "ws");
    }
    auto parsed = parseAbsoluteURL(url);
    if (!parsed || (parsed->scheme() != "ws" && parsed->scheme() != "wss") || parsed->host().empty())
        return std::nullopt;
    return url;
}

asio::awaitable<std::shared_ptr<UpstreamWebSocket>> LiveWebSocketConnector::connect(WebSocketUpstreamRequest request) {
    if (!sessionStore_->load()) throw WebSocketConnectError("signed out");
    const std::string token = co_await tokens_->validToken();

    const auto text = webSocketURL(proxyBase_, request.host, request.path);
    if (!text) throw WebSocketConnectError("bad url");
    const boost::urls::url url = *parseAbsoluteURL(*text);
    const bool secure = url.scheme() == "wss";
    const std::uint16_t port = url.has_port() ? url.port_number() : (secure ? 443 : 80);
    std::string host = url.host_name().empty() ? std::string(url.host_address()) : std::string(url.host_name());
    host = asciiLowercase(host);
    std::string hostField(url.encoded_host_and_port());
    std::string target(url.encoded_target());
    if (target.empty() || target.front() != '/') target.insert(0, "/");

    HTTPHeaders routing = routingHeaders::forWebSocket(LiveUpstreams::makeRequestId(), token);

    // The socket lives on the loop this is awaited on.
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    if (secure) {
        using Socket = BeastUpstreamWebSocket<asio::ssl::stream<tcp::socket>>;
        auto socket = std::make_shared<Socket>(executor, transport_);
        co_return co_await Socket::open(std::move(socket), std::move(host), port, std::move(hostField),
                                        std::move(target), std::move(request.headers), std::move(request.protocols),
                                        std::move(routing));
    }
    using Socket = BeastUpstreamWebSocket<tcp::socket>;
    auto socket = std::make_shared<Socket>(executor, transport_);
    co_return co_await Socket::open(std::move(socket), std::move(host), port, std::move(hostField), std::move(target),
                                    std::move(request.headers), std::move(request.protocols), std::move(routing));
}

} // namespace verdaquin
