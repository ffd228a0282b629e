#pragma once
// HTTPSession: the upstream HTTP/1.1 client, bound to one event loop.
//
// Each request runs as part of the awaiting coroutine, on the session's loop: its connection (TCP
// and TLS on Asio, opened racing the name's IPv6 and IPv4 addresses), the request written from
// memory or from a spool file, the answer read by a strict llhttp reader. The engine keeps one
// session per event loop, so a request, its body and the client connection it serves share one
// thread and need no locks; work not tied to a connection (rules and token refreshes, control
// messages) uses a session on a control loop.
//
// Connections are kept alive and reused per (scheme, host, port), at most maxConnectionsPerHost
// open to one server (further requests wait their turn). A kept-alive connection is watched while
// idle, so one the server closes leaves the pool without a request finding it; a request that
// still meets a closed one goes again on a fresh connection only when the server cannot have
// processed it (nothing of it went out, or its method is one a server must treat as safe to
// repeat). Redirects are never followed (a 3xx comes back as it is), no cookies, no cache, no
// proxy from the environment, no content decoding (bodies arrive as the server encoded them).
// Response bodies are read only as the caller asks for them, so a slow client holds the server
// back instead of making the proxy buffer a whole response. Destroying the stream closes its
// connection unless the answer had ended, and so does cancelling the coroutine that awaits
// send(), stream() or next().
//
// Lifetime: a request keeps its session alive while it runs; shutdown() (or destroying the
// session) closes every connection, and requests under way end with URLError cancelled.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "VerdaquinCore/HTTPClient/ConnectTo.hpp"
#include "VerdaquinCore/HTTP/HTTPHeaders.hpp"
#include "VerdaquinCore/HTTP/RequestBody.hpp"
#include "VerdaquinCore/HTTPClient/URLError.hpp"

namespace verdaquin {

/// The upstream idle limit unless told otherwise: how long a request may go without moving a byte
/// before it fails with "no data from HOST: timed out after N". Long: a model's non-streamed answer
/// may take minutes to begin, and giving up early would have the client (and its SDK's retries)
/// run the paid request again.
inline constexpr std::chrono::milliseconds kUpstreamIdleLimit = std::chrono::minutes(10);

struct HTTPSessionConfiguration {
    /// No bytes moving in either direction for this long ends a transfer with URLError timedOut
    /// (connecting included; a transfer paused for a lagging consumer is not idle). Zero: none.
    std::chrono::milliseconds idleLimit{kUpstreamIdleLimit};
    /// Opening a connection (TCP and TLS) may take at most this long, whatever the idle limit.
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
    /// Connections open to one server (serving or idle); further requests wait their turn.
    long maxConnectionsPerHost = 16;
    /// Kept-alive connections waiting for a request, all servers together.
    long maxIdleConnections = 64;
    /// PEM files of extra trusted roots, trusted in addition to the system store.
    std::vector<std::string> extraCAFiles;
    /// Connect-to overrides.
    std::vector<ConnectTo> connectTo;
    /// A kept-alive connection idle for longer is not used again (servers close theirs
    /// after a minute or so).
    std::chrono::milliseconds keepAliveLimit{std::chrono::seconds(60)};
};

struct HTTPRequest {
    std::string method = "GET";
    std::string url;
    /// Sent in order; repeated names are sent repeatedly. The session frames the body itself, so
    /// Content-Length, Transfer-Encoding and Expect given here are left out. No header is added
    /// beyond Host (and Content-Length for a body): no Accept, User-Agent or Accept-Encoding.
    HTTPHeaders headers;
    /// Sent as the request body, with a Content-Length, when present and non-empty; an empty or
    /// absent body sends no body at all. Shared and never changed, so that one body can be sent
    /// again (a resend, a fail-open to another server) without being copied; the transfer keeps
    /// it alive and reads it from the start, as often as curl needs to. A body whose file cannot
    /// be read fails the transfer with that std::system_error.
    std::shared_ptr<const RequestBody> body;
    /// This request's idle limit, in place of the session's.
    std::optional<std::chrono::milliseconds> idleLimit;
};

struct HTTPResponseHead {
    int status = 0;
    /// Of the final response (interim 1xx heads are skipped), in the order received, as
    /// received: no hop-by-hop filtering here, framing headers included although the body
    /// arrives with its chunked framing removed. The head has passed ResponseHeadCheck (a
    /// Content-Length said twice alike comes once); one that fails it fails send() and stream()
    /// with URLError badServerResponse, whose words name the fault, and closes its connection.
    HTTPHeaders headers;
};

struct HTTPResponse {
    int status = 0;
    HTTPHeaders headers;
    std::string body;
};

/// The body of a streamed response. Belongs to the session's loop: use it only there.
class HTTPStream {
public:
    virtual ~HTTPStream() = default;
    virtual const HTTPResponseHead& head() const = 0;
    /// The next body chunk (what one network read delivered, at most 64 KiB), or nothing at
    /// the end of the body. Throws URLError when the transfer fails after the head (the chunks
    /// already delivered stay delivered).
    virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
    /// The next body chunk appended to `into` (true), or false at the end of the body; throws
    /// as next() does. Lets a relay gather chunks in a buffer it keeps, without a string per
    /// chunk: when `into` is empty the chunk's own buffer is swapped in, so nothing is copied.
    virtual boost::asio::awaitable<bool> appendNext(std::string& into);
    /// Body bytes received and not yet taken by next() (at most one network read); for tests
    /// and diagnostics.
    virtual std::size_t bufferedBytes() const { return 0; }
    /// True when next() would answer without waiting for the network (a chunk is buffered, or
    /// the body has ended or failed). Lets a relay gather what is already here into one write.
    virtual bool ready() const { return false; }
};

class HTTPSession : public std::enable_shared_from_this<HTTPSession> {
public:
    /// A session whose transfers run on `loop` (the executor of one io_context). Throws
    /// std::runtime_error when an extra CA file cannot be read or holds no certificate.
    static std::shared_ptr<HTTPSession> create(boost::asio::any_io_executor loop,
                                               HTTPSessionConfiguration configuration = {});
    virtual ~HTTPSession() = default;

    virtual const HTTPSessionConfiguration& configuration() const = 0;
    virtual boost::asio::any_io_executor executor() const = 0;

    /// Sends the request and collects the whole body. May be awaited from any executor; the
    /// caller resumes on its own executor. Throws URLError.
    virtual boost::asio::awaitable<HTTPResponse> send(HTTPRequest request) = 0;

    /// Sends the request and returns once the response head has arrived; the body follows
    /// through the stream. Must be awaited on the session's own loop. Throws URLError.
    virtual boost::asio::awaitable<std::unique_ptr<HTTPStream>> stream(HTTPRequest request) = 0;

    /// Cancels every transfer (their waiters get URLError cancelled) and releases curl. Call on
    /// the session's loop before the loop stops.
    virtual void shutdown() = 0;
};

} // namespace verdaquin
