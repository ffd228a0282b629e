#pragma once
// RequestParser: the strict HTTP/1.1 request reader of an intercepted connection (llhttp inside).
// It is fed the decrypted bytes and gives back one event per call (a head, a piece of body, the
// end of a request, or a refusal), consuming only what that event needs, so the connection
// serves one request at a time while pipelined bytes wait, unparsed, in the caller's buffer.
// It does no I/O and holds no request bodies. One per connection, used on that connection's loop.
//
// What it refuses, beyond llhttp's own strict checks: bare CR or LF line ends anywhere outside
// body data, folded header lines, empty or non-token header names, CR/LF/NUL in header text,
// versions other than HTTP/1.0 and 1.1, targets not in origin form ("*" only with OPTIONS),
// paths with a "." or ".." segment (also percent-encoded), CONNECT, a Host header missing
// (HTTP/1.1) or repeated, duplicate Content-Length, and any Transfer-Encoding other than a single
// "chunked" and any on HTTP/1.0. Bodies are framed only by Content-Length or chunked coding, so a
// request is never read up to the end of the connection. A WebSocket handshake passes the same
// checks as any request before it is recognised as one. The checks over a whole head are
// checkRequestHead (RequestHeadCheck.hpp); the parser feeds llhttp and scans the bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VerdaquinCore/HTTP/HTTPHeaders.hpp"
#include "VerdaquinCore/InterceptEngine/ParsedRequest.hpp"

namespace verdaquin {

class RequestParser {
public:
    struct Limits {
        /// Request line, headers and the empty line after them, including any empty lines
        /// before the request line. Also bounds a trailer section and any run of chunk framing.
        std::size_t maxHeadBytes = 64 * 1024;
        /// Header lines in one head (and in one trailer section).
        std::size_t maxHeaderCount = 100;
    };

    /// A request head that passed every check.
    struct Head {
        std::string method;
        /// The request target as received: a path beginning with "/", or "*" for OPTIONS.
        std::string target;
        int versionMajor = 1;
        int versionMinor = 1;
        /// Every header line as received and in order (hop-by-hop ones included), names as
        /// written, values without surrounding spaces and tabs.
        HTTPHeaders headers;
        /// A Connection token "close" means false, else a token "keep-alive" means true, else
        /// true for HTTP/1.1 and false for HTTP/1.0. (A Proxy-Connection "close" also means
        /// false: llhttp would refuse anything sent after it.)
        bool keepAlive = true;
        /// Some Expect value is "100-continue" (any letter case): the client waits for an interim
        /// 100 answer before it sends the body.
        bool expectsContinue = false;
        /// A complete WebSocket opening handshake: GET, HTTP/1.1, a Connection token "upgrade",
        /// isWebSocketUpgrade(headers), one Sec-WebSocket-Key of 16 bytes in base64, one
        /// Sec-WebSocket-Version "13", no Content-Length and no Transfer-Encoding. The parser
        /// stops after this head. A head that asks for a WebSocket upgrade in any other way is an
        /// ordinary request.
        bool webSocketUpgrade = false;
        /// The declared body length, when the body is framed by Content-Length; lets the caller
        /// refuse an oversized body before reading it.
        std::optional<std::uint64_t> contentLength;
        /// The body comes in chunked coding (its length is known only at its end).
        bool chunked = false;

        /// The request as dispatch takes it: hop-by-hop headers removed, `body` attached.
        ParsedRequest parsedRequest(std::shared_ptr<const RequestBody> body) const;

        bool operator==(const Head&) const = default;
    };

    enum class Event {
        /// Every byte given was consumed and no event is due: read more, then feed again.
        needMore,
        /// head() holds a new request head. When head().webSocketUpgrade is true, the parser is
        /// done: the bytes after `consumed` are the client's first WebSocket bytes.
        head,
        /// `body` holds the next piece of the current request's body.
        body,
        /// The current request is complete (trailers, if any, were read and dropped). The bytes
        /// after `consumed` belong to the next request and are not parsed until fed again.
        messageComplete,
        /// The request is refused: error() says how; the connection must be closed.
        error,
    };

    enum class Error {
        none,
        /// Malformed or ambiguous request: answer 400 and close.
        badRequest,
        /// The head (or a trailer section) exceeded the limits: answer 431 and close.
        headTooLarge,
    };

    struct Result {
        Event event = Event::needMore;
        /// Bytes of the input used up by this call; the caller drops them and feeds the rest
        /// next time (for `error` the count is meaningless).
        std::size_t consumed = 0;
        /// For `body`: a view into the input just given, valid while that input is.
        std::string_view body;
    };

    RequestParser();
    explicit RequestParser(Limits limits);
    ~RequestParser();
    RequestParser(RequestParser&&) noexcept;
    RequestParser& operator=(RequestParser&&) noexcept;
    RequestParser(const RequestParser&) = delete;
    RequestParser& operator=(const RequestParser&) = delete;

    /// Parses from `data` until one event is due or the input is used up, and returns it. Call
    /// again with the bytes not yet consumed (possibly none: a request without a body completes
    /// without further input) until it answers needMore. An error is final: every later call
    /// answers the same error. Feeding after a WebSocket head is refused as badRequest.
    Result feed(const char* data, std::size_t size);
    Result feed(std::string_view bytes) { return feed(bytes.data(), bytes.size()); }

    /// The head of the request being received (after a `head` event, until the next one).
    const Head& head() const;
    /// The request whose head this is, with `body`, its head's fields moved out (head() is
    /// left without them): once per request, when it is handed on.
    ParsedRequest takeRequest(std::shared_ptr<const RequestBody> body);
    Error error() const;
    /// A short fixed text naming what was refused (for debug logs); empty without an error.
    std::string_view errorReason() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace verdaquin
