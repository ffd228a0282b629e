#pragma once
// TestHTTPServer: an HTTP/1.1 server on 127.0.0.1 (system-chosen port), plain or TLS, running on
// its own threads inside the test process. Fake origins, fake routing proxies and fake platform
// services are built from it.
//
//   using namespace verdaquin::test;
//   TestCA ca;
//   TestHTTPServer server(ca.serverContext({"api.example.test"}), [](const RecordedRequest& r) {
//       return Response::text(200, "hello " + r.target);
//   });
//   // client side: connect-to "api.example.test:443:127.0.0.1:<server.port()>", trust ca.
//   EXPECT_EQ(server.requests().at(0).header("x-a"), "1");
//
// Streamed answers, slow or broken servers: give a StreamHandler instead.
//
//   TestHTTPServer server([](const RecordedRequest&, ResponseWriter& w) {
//       w.head(200, {{"Content-Type", "text/plain"}});   // chunked, since no length is given
//       w.body("first");
//       if (!w.sleep(std::chrono::milliseconds(300))) return;  // false: the server is stopping
//       w.body("second");
//       w.end();
//   });
//
// Each connection is served by its own thread with blocking I/O, so a handler may block, sleep
// or write a huge body (writes block when the client stops reading). Handlers run concurrently
// for different connections: guard shared state. Requests on one connection are served one at
// a time (keep-alive). stop() (also run by the destructor) is prompt even with clients connected
// and handlers sleeping or stalled. A StreamHandler that writes nothing, or an exception
// escaping a handler, closes the connection; a body cut short of its Content-Length does too.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "VerdaquinCore/HTTPClient/HTTPSession.hpp"

namespace verdaquin::test {

/// One request as the server received it.
struct RecordedRequest {
    std::string method;
    /// The request target exactly as sent ("/path?query").
    std::string target;
    /// "HTTP/1.1" or "HTTP/1.0".
    std::string version;
    /// As received: original case, in order, repeats kept.
    HTTPHeaders headers;
    /// The body with any chunked framing removed (empty when the server only hashes bodies).
    std::string body;
    /// Length and SHA-256 (lower-case hex) of the body, when the server only hashes bodies.
    std::uint64_t bodySize = 0;
    std::string bodySHA256;
    /// 1-based number of the connection it arrived on (equal numbers: the connection was reused).
    std::uint64_t connection = 0;
    /// Server name (SNI) the client sent on a TLS connection; empty otherwise.
    std::string serverName;

    /// First value of the header (case-insensitive name).
    std::optional<std::string> header(std::string_view name) const;
    /// How many times the header occurs.
    std::size_t headerCount(std::string_view name) const;
};

/// A whole answer, as a simple Handler returns it.
struct Response {
    enum class Action {
        answer,
        /// Close the connection without answering.
        closeWithoutAnswer,
        /// Never answer; the connection stays open until the client or the server gives up.
        stall,
    };

    int status = 200;
    /// Sent as given. "Content-Length" is added unless the headers already frame the body
    /// (Content-Length or Transfer-Encoding) or the status has no body (1xx, 204, 304).
    HTTPHeaders headers;
    std::string body;
    /// Wait this long before answering (a slow server).
    std::chrono::milliseconds delay{0};
    Action action = Action::answer;
    /// Close the connection after this answer (adds "Connection: close").
    bool close = false;

    static Response text(int status, std::string body, HTTPHeaders headers = {});
    static Response closeWithoutAnswer();
    static Response stall();
};

/// What a StreamHandler writes its answer with. Every write returns false when the connection
/// is gone or the server is stopping; the handler should then return.
class ResponseWriter {
public:
    const RecordedRequest& request() const { return request_; }

    /// Status line and headers. With `contentLength` a "Content-Length" header is added;
    /// without it the body is sent chunked (unless `headers` frame it themselves, or the status
    /// or the HEAD method has no body).
    bool head(int status, HTTPHeaders headers = {}, std::optional<std::uint64_t> contentLength = std::nullopt);
    /// A piece of the body: one chunk when chunked, else the bytes as they are.
    bool body(std::string_view data);
    /// Ends a chunked body (the last, empty chunk); nothing for other bodies.
    bool end();
    /// A whole answer (status, headers, body), as a simple handler would return it.
    bool respond(const Response& response);
    /// Bytes exactly as given: malformed answers, interim 1xx heads, bodies ended by closing.
    bool raw(std::string_view bytes);
    /// Waits; returns false at once when the server is stopping.
    bool sleep(std::chrono::milliseconds duration);
    /// Never answers: returns when the server stops.
    void stall();
    /// Closes the connection once the handler returns (after a TLS close_notify).
    void closeAfterwards() { close_ = true; }
    /// Closes the connection now, abruptly (no close_notify, no further bytes): a server
    /// failing mid-answer. Later writes return false.
    void abort();
    /// Body and head bytes written so far for this answer.
    std::uint64_t bytesWritten() const { return written_; }

private:
    friend class TestHTTPServer;
    struct Transport;
    ResponseWriter(Transport& transport, const RecordedRequest& request) : transport_(transport), request_(request) {}
    std::string formatHead(int status, const HTTPHeaders& headers, std::optional<std::uint64_t> contentLength);

    Transport& transport_;
    const RecordedRequest& request_;
    bool headWritten_ = false;
    bool chunked_ = false;
    bool noBody_ = false;
    bool ended_ = false;
    bool close_ = false;
    bool aborted_ = false;
    std::uint64_t written_ = 0;
    std::optional<std::uint64_t> remaining_; // body bytes still owed under a Content-Length
};

class TestHTTPServer {
public:
    using Handler = std::function<Response(const RecordedRequest&)>;
    using StreamHandler = std::function<void(const RecordedRequest&, ResponseWriter&)>;

    /// Plain HTTP.
    explicit TestHTTPServer(Handler handler);
    explicit TestHTTPServer(StreamHandler handler);
    /// HTTPS with the given server context (see TestCA::serverContext / contextFor).
    TestHTTPServer(std::shared_ptr<boost::asio::ssl::context> tls, Handler handler);
    TestHTTPServer(std::shared_ptr<boost::asio::ssl::context> tls, StreamHandler handler);
    ~TestHTTPServer();
    TestHTTPServer(const TestHTTPServer&) = delete;
    TestHTTPServer& operator=(const TestHTTPServer&) = delete;

    std::uint16_t port() const { return port_; }
    bool isTLS() const { return tls_ != nullptr; }
    /// "https://127.0.0.1:PORT" (or http), no trailing slash.
    std::string origin() const;
    /// A connect-to override sending `host`:`hostPort` here.
    ConnectTo connectTo(std::string host, std::uint16_t hostPort = 443) const;

    /// Bodies of requests that arrive from now on are hashed as they are read instead of kept:
    /// for bodies too large to hold (see RecordedRequest::bodySize and bodySHA256).
    void hashBodiesOnly(bool on) { hashBodiesOnly_ = on; }
    /// Whether requests that arrive from now on are kept for requests() (they are at first). Off
    /// for long runs, whose memory would otherwise grow with every request.
    void keepRequests(bool on) { keepRequests_ = on; }

    /// Replaces the handler for requests that arrive from now on.
    void setHandler(Handler handler);
    void setHandler(StreamHandler handler);

    /// Every request received so far, in arrival order.
    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    /// Connections accepted so far (TLS handshakes that failed included).
    std::size_t connectionCount() const;
    /// TLS handshakes that failed (e.g. the client refused the certificate).
    std::size_t handshakeFailures() const;
    /// Blocks until `count` requests have arrived or `timeout` passed; whether they arrived.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

    /// Stops accepting, closes every connection, wakes sleeping handlers and joins the threads.
    void stop();

private:
    struct Connection;
    void acceptLoop();
    void serve(std::shared_ptr<Connection> connection);
    std::shared_ptr<const StreamHandler> handler() const;
    bool stopping() const { return stopping_.load(); }

    std::shared_ptr<boost::asio::ssl::context> tls_;
    struct Listener;
    std::unique_ptr<Listener> listener_;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::shared_ptr<const StreamHandler> handler_;
    std::vector<RecordedRequest> requests_;
    std::list<std::shared_ptr<Connection>> connections_;
    std::size_t connectionCount_ = 0;
    std::size_t handshakeFailures_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> hashBodiesOnly_{false};
    std::atomic<bool> keepRequests_{true};
    std::thread acceptor_;

    friend class ResponseWriter;
};

} // namespace verdaquin::test
