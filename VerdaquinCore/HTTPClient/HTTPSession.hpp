#pragma once
// HTTPSession: the upstream HTTP client (libcurl multi), bound to one event loop.
//
// One session drives one CURLM from one asio io_context through curl_multi_socket_action, so a
// transfer, its body channel and the connection that consumes it share one thread and need no
// locks. The engine keeps one session per event loop; work not tied to a connection (rules and
// token refreshes, control messages) uses a session on a control loop.
//
// Redirects are never followed (a 3xx comes back as it is), no cookies, no cache, no proxy from
// the environment, no content decoding (bodies arrive as the server encoded them). HTTP/1.1, or
// HTTP/2 where the server offers it; connections are pooled and reused across requests.
// Response bodies of streamed requests come through a bounded buffer: when the consumer lags,
// the transfer is paused (CURL_WRITEFUNC_PAUSE) and resumed when it catches up, so a slow client
// never makes the proxy buffer a whole response. Destroying the stream removes the transfer, and
// so does cancelling the coroutine that awaits send(), stream() or next().
//
// Lifetime: dropping the last reference to a session cancels its transfers (their waiters get
// URLError cancelled). Destroy a session before its io_context; only when the io_context goes
// first with callers still suspended (their frames holding the session), the context shuts the
// session down and it goes with those frames.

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
#include "VerdaquinCore/HTTPClient/HTTPHeaders.hpp"
#include "VerdaquinCore/HTTPClient/RequestBody.hpp"
#include "VerdaquinCore/HTTPClient/URLError.hpp"

namespace verdaquin {

struct HTTPSessionConfiguration {
    /// No bytes moving in either direction for this long ends a transfer with URLError timedOut
    /// (connecting included; a transfer paused for a lagging consumer is not idle). Zero: none.
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(120)};
    /// Opening a connection (TCP and TLS) may take at most this long, whatever the idle limit.
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
    /// A whole transfer may take at most this long.
    std::chrono::milliseconds resourceTimeout{std::chrono::hours(24)};
    /// Connections per host (CURLMOPT_MAX_HOST_CONNECTIONS); further transfers queue.
    long maxConnectionsPerHost = 16;
    /// Finished connections kept open for reuse (CURLMOPT_MAXCONNECTS). curl's default follows
    /// the number of transfers in flight, which closes warm connections whenever traffic dips.
    long maxIdleConnections = 64;
    /// PEM files of extra trusted roots, trusted in addition to the system store.
    std::vector<std::string> extraCAFiles;
    /// Connect-to overrides.
    std::vector<ConnectTo> connectTo;
    /// Bytes of a streamed body buffered ahead of the consumer before the transfer pauses.
    std::size_t streamBufferBytes = 256 * 1024;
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
    /// Overrides the session's requestTimeout (idle time) for this request.
    std::optional<std::chrono::milliseconds> timeout;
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
    /// The next body chunk (as the network delivered it, at most 16 KiB or so), or nothing at
    /// the end of the body. Throws URLError when the transfer fails after the head (the chunks
    /// already delivered stay delivered).
    virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
    /// Body bytes received and not yet taken by next() (bounded by streamBufferBytes plus one
    /// network read); for tests and diagnostics.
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
