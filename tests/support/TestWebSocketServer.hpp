#pragma once
// TestWebSocketServer: a WebSocket origin over TLS on 127.0.0.1 (Boost.Beast), running on its
// own threads inside the test process. It answers the opening handshake itself (adding the header
// "X-Origin: test-websocket-origin" to its 101 answer), greets each client with the text message
// "hello", and then answers every message with "echo:" followed by that message.
//
//   TestWebSocketServer origin(ca.serverContext({"api.example.test"}));
//   // client side: connect-to "api.example.test:443:127.0.0.1:<origin.port()>", trust ca.
//   EXPECT_EQ(origin.handshakes().at(0).target, "/socket");

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "VerdaquinCore/HTTPClient/HTTPSession.hpp"

namespace verdaquin::test {

class TestWebSocketServer {
public:
    struct Handshake {
        std::string target;
        /// As received, in order.
        HTTPHeaders headers;
        std::string serverName;
    };

    explicit TestWebSocketServer(std::shared_ptr<boost::asio::ssl::context> tls);
    ~TestWebSocketServer();
    TestWebSocketServer(const TestWebSocketServer&) = delete;
    TestWebSocketServer& operator=(const TestWebSocketServer&) = delete;

    std::uint16_t port() const { return port_; }
    /// A connect-to override sending `host`:`hostPort` here.
    ConnectTo connectTo(std::string host, std::uint16_t hostPort = 443) const;

    /// Whether handshakes and messages arriving from now on are kept for handshakes() and
    /// messages() (they are at first). Off for long runs, whose memory would otherwise grow with
    /// every message; the counts go on either way.
    void keepRecords(bool on);

    /// Every handshake request accepted so far.
    std::vector<Handshake> handshakes() const;
    /// Every message received from clients so far, in arrival order.
    std::vector<std::string> messages() const;
    /// Handshakes accepted and messages received so far, kept or not.
    std::size_t handshakeCount() const;
    std::size_t messageCount() const;

    /// Stops accepting, closes every connection and joins the threads.
    void stop();

private:
    struct Impl;
    struct Connection;
    void acceptLoop();
    void serve(std::shared_ptr<Connection> connection);

    std::shared_ptr<boost::asio::ssl::context> tls_;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    bool keepRecords_ = true;
    std::size_t handshakeCount_ = 0;
    std::size_t messageCount_ = 0;
    std::vector<Handshake> handshakes_;
    std::vector<std::string> messages_;
};

} // namespace verdaquin::test
