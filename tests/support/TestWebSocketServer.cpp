#include "tests/support/TestWebSocketServer.hpp"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <openssl/ssl.h>

namespace verdaquin::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct TestWebSocketServer::Connection {
    std::optional<tcp::socket> socket; // handed from the acceptor to the serving thread
    int fd = -1;                       // guarded by the server's mutex; -1 once closed
    std::thread thread;
    std::atomic<bool> done{false};
};

struct TestWebSocketServer::Impl {
    asio::io_context io; // never run: only blocking socket calls use it
    tcp::acceptor acceptor{io};
    std::list<std::shared_ptr<Connection>> connections; // guarded by the server's mutex
};

TestWebSocketServer::TestWebSocketServer(std::shared_ptr<asio::ssl::context> tls)
    : tls_(std::move(tls)), impl_(std::make_unique<Impl>()) {
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TestWebSocketServer::~TestWebSocketServer() { stop(); }

ConnectTo TestWebSocketServer::connectTo(std::string host, std::uint16_t hostPort) const {
    return ConnectTo{std::move(host), hostPort, "127.0.0.1", port_};
}

void TestWebSocketServer::keepRecords(bool on) {
    std::lock_guard lock(mutex_);
    keepRecords_ = on;
}

std::size_t TestWebSocketServer::handshakeCount() const {
    std::lock_guard lock(mutex_);
    return handshakeCount_;
}

std::size_t TestWebSocketServer::messageCount() const {
    std::lock_guard lock(mutex_);
    return messageCount_;
}

std::vector<TestWebSocketServer::Handshake> TestWebSocketServer::handshakes() const {
    std::lock_guard lock(mutex_);
    return handshakes_;
}

std::vector<std::string> TestWebSocketServer::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

void TestWebSocketServer::stop() {
    if (stopping_.exchange(true)) return;
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        for (auto& c : impl_->connections)
            if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    // The acceptor thread is gone, so nothing adds to the list any more.
    for (auto& c : impl_->connections)
        if (c->thread.joinable()) c->thread.join();
    impl_->connections.clear();
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
}

void TestWebSocketServer::acceptLoop() {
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
        connection->fd = socket.native_handle();
        connection->socket.emplace(std::move(socket));
        impl_->connections.push_back(connection);
        connection->thread = std::thread([this, connection] { serve(connection); });
    }
}

void TestWebSocketServer::serve(std::shared_ptr<Connection> connection) {
    websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(*connection->socket), *tls_);
    boost::system::error_code ec;
    auto& tlsStream = ws.next_layer();
    tlsStream.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(tlsStream, buffer, request, ec);
        if (!ec && websocket::is_upgrade(request)) {
            Handshake handshake;
            handshake.target = std::string(request.target());
            for (const auto& field : request)
                handshake.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            if (const char* name = SSL_get_servername(tlsStream.native_handle(), TLSEXT_NAMETYPE_host_name))
                handshake.serverName = name;
            {
                std::lock_guard lock(mutex_);
                ++handshakeCount_;
                if (keepRecords_) handshakes_.push_back(std::move(handshake));
            }
            ws.set_option(websocket::stream_base::decorator(
                [](websocket::response_type& response) { response.set("X-Origin", "test-websocket-origin"); }));
            ws.accept(request, ec);
            if (!ec) {
                ws.text(true);
                ws.write(asio::buffer(std::string("hello")), ec);
            }
            while (!ec && !stopping_) {
                beast::flat_buffer message;
                ws.read(message, ec);
                if (ec) break;
                std::string text = beast::buffers_to_string(message.data());
                {
                    std::lock_guard lock(mutex_);
                    ++messageCount_;
                    if (keepRecords_) messages_.push_back(text);
                }
                ws.text(ws.got_text());
                ws.write(asio::buffer("echo:" + text), ec);
            }
        }
    }
    {
        std::lock_guard lock(mutex_);
        beast::get_lowest_layer(ws).close(ec);
        connection->fd = -1;
    }
    connection->done = true;
}

} // namespace verdaquin::test
