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

    /// Every handshake request accepted so far.
    std::vector<Handshake> handshakes() const;
    /// Every message received from clients so far, in arrival order.
    std::vector<std::string> messages() const;

    /// Stops accepting, closes every connection and joins the threads.
    void stop();

private:
    struct Impl;
    void acceptLoop();
    void serve(int index);

    std::shared_ptr<boost::asio::ssl::context> tls_;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<Handshake> handshakes_;
    std::vector<std::string> messages_;
};

} // namespace verdaquin::test
