#include "tests/support/FakeWebSocketRoutingProxy.hpp"

#include <sys/socket.h>

#include <charconv>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <openssl/ssl.h>

#include "VerdaquinCore/Support/Url.hpp"

namespace verdaquin::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct FakeWebSocketRoutingProxy::Connection {
    std::optional<tcp::socket> socket; // handed from the acceptor to the serving thread
    int fd = -1;                       // guarded by the server's mutex; -1 once closed
    std::thread thread;
    std::atomic<bool> done{false};
};

struct FakeWebSocketRoutingProxy::Impl {
    asio::io_context io; // never run: only blocking socket calls use it
    tcp::acceptor acceptor{io};
    std::list<std::shared_ptr<Connection>> connections; // guarded by the server's mutex
};

std::optional<std::string> FakeWebSocketRoutingProxy::Handshake::header(const std::string& name) const {
    return headerValue(headers, name);
}

std::size_t FakeWebSocketRoutingProxy::Handshake::headerCount(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& h : headers) n += asciiEqualsIgnoringCase(h.first, name) ? 1 : 0;
    return n;
}

FakeWebSocketRoutingProxy::FakeWebSocketRoutingProxy(std::shared_ptr<asio::ssl::context> tls)
    : tls_(std::move(tls)), impl_(std::make_unique<Impl>()) {
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeWebSocketRoutingProxy::~FakeWebSocketRoutingProxy() { stop(); }

std::string FakeWebSocketRoutingProxy::base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

ConnectTo FakeWebSocketRoutingProxy::connectTo(std::string host, std::uint16_t hostPort) const {
    return ConnectTo{std::move(host), hostPort, "127.0.0.1", port_};
}

void FakeWebSocketRoutingProxy::setAnswer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
}

void FakeWebSocketRoutingProxy::release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

void FakeWebSocketRoutingProxy::keepRecords(bool on) {
    std::lock_guard lock(mutex_);
    keepRecords_ = on;
}

std::vector<FakeWebSocketRoutingProxy::Handshake> FakeWebSocketRoutingProxy::handshakes() const {
    std::lock_guard lock(mutex_);
    return handshakes_;
}

std::vector<FakeWebSocketRoutingProxy::Message> FakeWebSocketRoutingProxy::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<std::string> FakeWebSocketRoutingProxy::pings() const {
    std::lock_guard lock(mutex_);
    return pings_;
}

std::vector<FakeWebSocketRoutingProxy::Close> FakeWebSocketRoutingProxy::closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
}

std::size_t FakeWebSocketRoutingProxy::connections() const {
    std::lock_guard lock(mutex_);
    return connectionCount_;
}

std::size_t FakeWebSocketRoutingProxy::handshakeCount() const {
    std::lock_guard lock(mutex_);
    return handshakeCount_;
}

std::size_t FakeWebSocketRoutingProxy::acceptedCount() const {
    std::lock_guard lock(mutex_);
    return acceptedCount_;
}

std::size_t FakeWebSocketRoutingProxy::messageCount() const {
    std::lock_guard lock(mutex_);
    return messageCount_;
}

bool FakeWebSocketRoutingProxy::waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const {
    // The predicate reads through the locking accessors, so it runs outside the lock; short
    // waits cover a change that lands between a check and the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (predicate()) return true;
        std::unique_lock lock(mutex_);
        if (std::chrono::steady_clock::now() >= deadline) return false;
        changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
}

void FakeWebSocketRoutingProxy::stop() {
    if (stopping_.exchange(true)) return;
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        for (auto& c : impl_->connections)
            if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
        changed_.notify_all();
    }
    // The acceptor thread is gone, so nothing adds to the list any more.
    for (auto& c : impl_->connections)
        if (c->thread.joinable()) c->thread.join();
    impl_->connections.clear();
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
}

void FakeWebSocketRoutingProxy::acceptLoop() {
    for (;;) {
        tcp::socket socket(impl_->io);
        boost::system::error_code ec;
        impl_->acceptor.accept(socket, ec);
        if (stopping_) return;
        if (ec) {
            if (ec == asio::error::invalid_argument || ec == asio::error::bad_descriptor) return;
            continue;
        }
        auto connection = std::make_shared<Connection>();
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        // Finished connections are joined here, so a long run does not pile up spent threads.
        for (auto it = impl_->connections.begin(); it != impl_->connections.end();) {
            if ((*it)->done.load()) {
                (*it)->thread.join();
                it = impl_->connections.erase(it);
            } else {
                ++it;
            }
        }
        ++connectionCount_;
        connection->fd = socket.native_handle();
        connection->socket.emplace(std::move(socket));
        impl_->connections.push_back(connection);
        connection->thread = std::thread([this, connection] { serve(connection); });
        changed_.notify_all();
    }
}

namespace {

std::vector<std::string> offeredProtocols(const http::request<http::string_body>& request) {
    std::vector<std::string> protocols;
    auto [first, last] = request.equal_range(http::field::sec_websocket_protocol);
    for (auto field = first; field != last; ++field) {
        std::string_view value(field->value().data(), field->value().size());
        while (!value.empty()) {
            const auto comma = value.find(',');
            std::string_view piece = value.substr(0, comma);
            while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
            while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
            if (!piece.empty()) protocols.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    return protocols;
}

template <typename NextLayer> std::string serverNameOf(NextLayer&) { return {}; }
std::string serverNameOf(asio::ssl::stream<tcp::socket>& tls) {
    const char* name = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
    return name ? name : "";
}

} // namespace

template <typename WebSocket> void FakeWebSocketRoutingProxy::exchange(WebSocket& ws) {
    boost::system::error_code ec;
    auto& next = ws.next_layer();
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(next, buffer, request, ec);
    if (ec || !websocket::is_upgrade(request)) return;

    Handshake handshake;
    handshake.target = std::string(request.target());
    for (const auto& field : request)
        handshake.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    handshake.protocols = offeredProtocols(request);
    handshake.serverName = serverNameOf(next);
    Answer answer;
    {
        std::lock_guard lock(mutex_);
        ++handshakeCount_;
        if (answer_.kind == Answer::Kind::accept) ++acceptedCount_;
        if (keepRecords_) handshakes_.push_back(std::move(handshake));
        answer = answer_;
        changed_.notify_all();
    }

    if (answer.kind == Answer::Kind::silent) {
        char byte;
        while (!ec) next.read_some(asio::buffer(&byte, 1), ec);
        return;
    }
    if (answer.kind == Answer::Kind::refuse) {
        http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
        response.set(http::field::connection, "close");
        response.body() = "refused";
        response.prepare_payload();
        http::write(next, response, ec);
        return;
    }

    const std::optional<std::string> protocol = answer.protocol;
    ws.set_option(websocket::stream_base::decorator([protocol](websocket::response_type& response) {
        if (protocol) response.set(http::field::sec_websocket_protocol, *protocol);
    }));
    ws.read_message_max(128 * 1024 * 1024);
    ws.auto_fragment(false);
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
        if (kind != websocket::frame_type::ping) return;
        std::lock_guard lock(mutex_);
        if (keepRecords_) pings_.emplace_back(payload);
        changed_.notify_all();
    });
    ws.accept(request, ec);

    while (!ec && !stopping_) {
        beast::flat_buffer message;
        ws.read(message, ec);
        if (ec == websocket::error::closed) {
            std::lock_guard lock(mutex_);
            if (keepRecords_)
                closes_.push_back({static_cast<std::uint16_t>(ws.reason().code),
                                   std::string(ws.reason().reason.data(), ws.reason().reason.size())});
            changed_.notify_all();
            break;
        }
        if (ec) break;
        Message received{ws.got_text(), beast::buffers_to_string(message.data())};
        {
            std::lock_guard lock(mutex_);
            ++messageCount_;
            if (keepRecords_) messages_.push_back(received);
            changed_.notify_all();
        }
        if (received.text && received.data == "hold") {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return released_ || stopping_; });
            continue;
        }
        if (received.text && received.data == "drop") {
            beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ec);
            break;
        }
        if (received.text && received.data.rfind("close ", 0) == 0) {
            std::string_view rest = std::string_view(received.data).substr(6);
            unsigned code = 0;
            auto [end, parseError] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
            (void)parseError;
            rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
            if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
            websocket::close_reason reason(static_cast<std::uint16_t>(code));
            reason.reason.assign(rest.data(), rest.size());
            ws.close(reason, ec);
            break;
        }
        ws.text(received.text);
        ws.write(asio::buffer(received.data), ec);
    }
}

void FakeWebSocketRoutingProxy::serve(std::shared_ptr<Connection> connection) {
    boost::system::error_code ec;
    if (tls_) {
        websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(*connection->socket), *tls_);
        ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
        if (!ec) exchange(ws);
        std::lock_guard lock(mutex_);
        beast::get_lowest_layer(ws).close(ec);
        connection->fd = -1;
    } else {
        websocket::stream<tcp::socket> ws(std::move(*connection->socket));
        exchange(ws);
        std::lock_guard lock(mutex_);
        beast::get_lowest_layer(ws).close(ec);
        connection->fd = -1;
    }
    connection->done = true;
}

} // namespace verdaquin::test
