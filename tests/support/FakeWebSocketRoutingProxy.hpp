#pragma once
// FakeWebSocketRoutingProxy: a local stand-in for the routing proxy's WebSocket side (Beast), on
// 127.0.0.1, plain (ws) or over TLS (wss), running on its own threads inside the test process.
// It records every opening handshake (target, headers, offered subprotocols, TLS server name)
// and answers it as told: accept, optionally choosing a subprotocol; refuse with a status; or
// stay silent. An accepted socket echoes each message with its kind, and obeys three text
// commands: "close CODE REASON" (it closes with that code and reason), "drop" (it cuts the TCP
// connection without a close) and "hold" (it stops reading, so pings go unanswered, until
// release()). Messages, pings and the clients' closes are recorded (unless keepRecords(false)).
//
//   FakeWebSocketRoutingProxy router;                               // ws://127.0.0.1:PORT
//   router.setAnswer(FakeWebSocketRoutingProxy::Answer::accepting("superchat"));
//   LiveWebSocketConnector connector(router.base(), store, tokens);
//   EXPECT_EQ(router.handshakes().at(0).protocols, (std::vector<std::string>{"chat", "superchat"}));
//
// Thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "VerdaquinCore/HTTPClient/HTTPSession.hpp"

namespace verdaquin::test {

class FakeWebSocketRoutingProxy {
public:
    struct Handshake {
        std::string target;
        /// As received, in order.
        HTTPHeaders headers;
        /// Every Sec-WebSocket-Protocol value split at commas, trimmed, in order.
        std::vector<std::string> protocols;
        std::string serverName;

        std::optional<std::string> header(const std::string& name) const;
        std::size_t headerCount(const std::string& name) const;
    };

    struct Answer {
        enum class Kind { accept, refuse, silent };
        Kind kind = Kind::accept;
        /// `accept`: the subprotocol to answer with, if any.
        std::optional<std::string> protocol;
        /// `refuse`: the status.
        int status = 403;

        static Answer accepting(std::optional<std::string> protocol = std::nullopt) {
            return {Kind::accept, std::move(protocol), 101};
        }
        static Answer refusing(int status) { return {Kind::refuse, std::nullopt, status}; }
        static Answer silence() { return {Kind::silent, std::nullopt, 0}; }
    };

    struct Message {
        bool text = false;
        std::string data;
        bool operator==(const Message&) const = default;
    };

    struct Close {
        std::uint16_t code = 0;
        std::string reason;
        bool operator==(const Close&) const = default;
    };

    /// Plain ws without `tls`.
    explicit FakeWebSocketRoutingProxy(std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
    ~FakeWebSocketRoutingProxy();
    FakeWebSocketRoutingProxy(const FakeWebSocketRoutingProxy&) = delete;
    FakeWebSocketRoutingProxy& operator=(const FakeWebSocketRoutingProxy&) = delete;

    std::uint16_t port() const { return port_; }
    /// "http://127.0.0.1:PORT/" (a routing-proxy base for plain ws).
    std::string base() const;
    /// A connect-to override sending `host`:`hostPort` here.
    ConnectTo connectTo(std::string host, std::uint16_t hostPort = 443) const;

    /// How handshakes arriving from now on are answered.
    void setAnswer(Answer answer);
    /// Lets a connection that read "hold" go on reading.
    void release();

    /// Whether handshakes, messages, pings and closes arriving from now on are kept for the
    /// accessors below (they are at first). Off for long runs, whose memory would otherwise grow
    /// with every message; the counts go on either way.
    void keepRecords(bool on);

    std::vector<Handshake> handshakes() const;
    std::vector<Message> messages() const;
    std::vector<std::string> pings() const;
    std::vector<Close> closes() const;
    /// Connections accepted so far (handshake or not).
    std::size_t connections() const;
    /// Opening handshakes received so far, and how many of them were answered by accepting;
    /// kept or not.
    std::size_t handshakeCount() const;
    std::size_t acceptedCount() const;
    /// Messages received so far on accepted sockets, kept or not.
    std::size_t messageCount() const;

    /// Blocks until `predicate` (called without the lock: it may use the accessors) holds or `timeout` passes; whether it held.
    bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const;

    /// Stops accepting, cuts every connection and joins the threads.
    void stop();

private:
    struct Impl;
    struct Connection;
    void acceptLoop();
    void serve(std::shared_ptr<Connection> connection);
    template <typename WebSocket> void exchange(WebSocket& ws);

    std::shared_ptr<boost::asio::ssl::context> tls_;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Answer answer_;
    bool released_ = false;
    bool keepRecords_ = true;
    std::size_t connectionCount_ = 0;
    std::size_t handshakeCount_ = 0;
    std::size_t acceptedCount_ = 0;
    std::size_t messageCount_ = 0;
    std::vector<Handshake> handshakes_;
    std::vector<Message> messages_;
    std::vector<std::string> pings_;
    std::vector<Close> closes_;
};

} // namespace verdaquin::test
