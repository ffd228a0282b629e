#pragma once
// RoutingFront: one loopback address in front of a fake routing proxy's two sides, since an
// engine has one routing-proxy base. Each connection's first request head decides where it goes:
// a WebSocket upgrade to the WebSocket side, anything else to the HTTP side; bytes are then
// pumped both ways unchanged (half-closes passed on).
//
//   FakeRoutingProxy http(...);
//   FakeWebSocketRoutingProxy webSockets;
//   RoutingFront front(http.port(), webSockets.port());
//   EngineConfiguration configuration(stateDir, front.base());
//   front.refuse(true);    // connects now fail with ECONNREFUSED, carried connections are cut
//   front.refuse(false);   // listening again, on the same port
//
// While refusing, the listening socket is closed and the connections it carries are cut (closed
// abruptly), except an HTTP connection in the middle of an answer: that one is cut as soon as the
// answer is through. An answer cut halfway cannot be failed over by anyone (its head has reached
// the client already); a routing proxy that goes away between answers, or before answering, is
// what the engine is expected to survive. WebSocket connections are cut wherever they are.
//
// The port stays reserved while the front exists (a socket bound to it that never listens), so
// no outgoing connection is given it as its local port while the listener is closed.
//
// Runs on its own thread; every member function is thread-safe.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace verdaquin::test {

class RoutingFront {
public:
    struct Counts {
        /// Connections accepted, by the side they were sent to.
        std::size_t httpConnections = 0;
        std::size_t webSocketConnections = 0;
        /// Connections cut because the front was refusing.
        std::size_t httpCut = 0;
        std::size_t webSocketCut = 0;
        /// HTTP connections that were in the middle of an answer when refusing began, cut once
        /// that answer was through (counted in httpCut too).
        std::size_t httpCutAfterAnswer = 0;
        /// Times refusing began.
        std::size_t refusals = 0;
    };

    RoutingFront(std::uint16_t httpPort, std::uint16_t webSocketPort);
    ~RoutingFront();
    RoutingFront(const RoutingFront&) = delete;
    RoutingFront& operator=(const RoutingFront&) = delete;

    std::uint16_t port() const;
    /// "http://127.0.0.1:PORT/", a routing-proxy base.
    std::string base() const;

    /// Starts (true) or ends (false) refusing; returns once done: when refuse(true) returns,
    /// connects are refused and every connection not in the middle of an answer is cut.
    void refuse(bool on);
    Counts counts() const;

    /// Stops listening, cuts every connection and joins the thread.
    void stop();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace verdaquin::test
