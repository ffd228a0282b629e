#pragma once
// RawTLSOrigin: an HTTPS origin on 127.0.0.1 that records exactly the bytes each connection
// delivered after the TLS handshake, for tests that must see what went over the wire rather
// than what a parser made of it. It answers every request head it can frame (Content-Length or
// none) with "200 ok" and stops reading a connection at anything it cannot frame. One thread per
// connection, blocking; stop() (also run by the destructor) closes everything and joins.
//
//   RawTLSOrigin origin(ca.serverContext({"api.example.test"}));
//   // connect-to "api.example.test:443:127.0.0.1:<origin.port()>"
//   EXPECT_EQ(origin.received(), "GET / HTTP/1.1\r\nHost: api.example.test\r\n\r\n");

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "VerdaquinCore/HTTPClient/HTTPSession.hpp"

namespace verdaquin::test {

class RawTLSOrigin {
public:
    explicit RawTLSOrigin(std::shared_ptr<boost::asio::ssl::context> tls);
    ~RawTLSOrigin();
    RawTLSOrigin(const RawTLSOrigin&) = delete;
    RawTLSOrigin& operator=(const RawTLSOrigin&) = delete;

    std::uint16_t port() const;
    ConnectTo connectTo(std::string host, std::uint16_t hostPort = 443) const;
    /// Every byte received so far, all connections in the order they were accepted.
    std::string received() const;
    /// Forgets what was received so far.
    void clear();
    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace verdaquin::test
