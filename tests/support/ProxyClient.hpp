#pragma once
// ProxyClient: a hand-driven client of the proxy for tests that need exact bytes on the wire:
// malformed or pipelined requests, interim answers, a reader that stops reading. It opens a TCP
// connection to the proxy, speaks CONNECT, then TLS (trusting the given roots, checking the
// name), then sends and receives raw bytes, every read with a time-out. Blocking; one thread.
//
//   ProxyClient client(proxyPort);
//   ASSERT_EQ(client.connect("api.example.test:443"), 200);
//   ASSERT_TRUE(client.startTLS("api.example.test", rootCAFile));
//   client.send("GET / HTTP/1.1\r\nHost: api.example.test\r\n\r\n");
//   auto response = client.readResponse();     // status, headers, de-chunked body
//   EXPECT_TRUE(client.waitForClose());        // the server ended the connection

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "VerdaquinCore/HTTPClient/HTTPSession.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace verdaquin::test {

/// One HTTP response as the client read it.
struct ClientResponse {
    int status = 0;
    std::string reason;
    HTTPHeaders headers;
    /// With any chunked framing removed.
    std::string body;
    /// The head's bytes exactly as received, blank line included.
    std::string rawHead;

    /// First value of the header (case-insensitive name).
    std::optional<std::string> header(std::string_view name) const;
};

class ProxyClient {
public:
    enum class ReadResult { data, closed, timedOut };

    /// Connects to the proxy on 127.0.0.1; throws std::runtime_error when it cannot.
    explicit ProxyClient(std::uint16_t proxyPort);
    ~ProxyClient();
    ProxyClient(const ProxyClient&) = delete;
    ProxyClient& operator=(const ProxyClient&) = delete;

    /// Sends "CONNECT target HTTP/1.1" with a Host header and reads the answer's head; the
    /// status code, or 0 when no complete head arrived (closed or timed out).
    int connect(const std::string& target, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    /// TLS handshake with `serverName` as SNI and as the name the certificate must carry,
    /// trusting only the roots in `caFile`. ALPN offers `alpn` when not empty. False on failure.
    bool startTLS(const std::string& serverName, const std::string& caFile, const std::string& alpn = "http/1.1");
    /// The protocol the server chose with ALPN (empty when none).
    std::string negotiatedProtocol() const;
    /// The subject and issuer of the server's certificate, one line each (after startTLS).
    std::string peerCertificateText() const;

    /// Sends all of `bytes` (through TLS once started). False when the connection failed or the
    /// bytes could not all be written within `timeout`.
    bool send(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(30));

    /// Appends the next bytes that arrive (at most `max`) to `into`.
    ReadResult readSome(std::string& into, std::chrono::milliseconds timeout, std::size_t max = 256 * 1024);
    /// Reads until `marker` has arrived; returns everything up to and including it (the rest stays
    /// buffered for later reads), or nothing when the connection closed or time ran out first.
    std::optional<std::string> readUntil(std::string_view marker,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
    /// Exactly `count` bytes, or nothing.
    std::optional<std::string> readExactly(std::size_t count,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
    /// One whole response: framed by Content-Length, chunked coding or the end of the connection
    /// (none for 1xx, 204, 304 and answers to HEAD). Nothing on time-out or malformed framing.
    std::optional<ClientResponse> readResponse(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                               bool headRequest = false);
    /// Reads and drops whatever arrives until the server closes the connection; true when it did
    /// within `timeout`. What arrived meanwhile is appended to `rest` when given.
    bool waitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(5), std::string* rest = nullptr);

    /// Stops reading from the socket at the kernel level too: shrinks the receive buffer so a
    /// stalled reader holds back the sender sooner. Call before the data arrives.
    void setReceiveBuffer(int bytes);
    /// Shrinks the send buffer, so that a peer that stops reading holds back send() sooner.
    void setSendBuffer(int bytes);
    /// Closes the connection abruptly.
    void close();

private:
    ReadResult fill(std::chrono::steady_clock::time_point deadline, std::size_t max);
    bool waitFor(short events, std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string pending_;
    std::string scratch_; // read buffer, reused
    bool closed_ = false;
};

} // namespace verdaquin::test
