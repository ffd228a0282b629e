#pragma once
// ResponseParser: the strict reader of what an upstream server (origin or routing proxy) sends
// back on one HTTP/1.1 connection (llhttp in response mode inside). It is fed the bytes as they
// arrive and stops at the two points the client acts on: the final head, and the end of the
// message; body bytes in between are appended to the caller's string, with chunked framing
// removed. Interim 1xx heads are read and dropped. It does no I/O. One per connection, reset
// for each request, used on that connection's loop.
//
// What it refuses (an answer that two readers could read two ways is never passed on): anything
// llhttp's strict mode refuses (Content-Length with Transfer-Encoding, a repeated Content-Length,
// bad chunk sizes, malformed lines), whatever ResponseHeadCheck refuses in the head llhttp let
// through (a bare CR, NUL or fold inside a value, a 101, a status out of range, codings other
// than chunked alone, too many lines), a head over `maxHeadBytes`, and a body that does not end
// where its framing says. Refusals are worded as ResponseHeadCheck words them.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "VerdaquinCore/HTTPClient/HTTPSession.hpp"

namespace verdaquin {

class ResponseParser {
public:
    enum class Event {
        /// Every byte given was consumed and no event is due: read more, then feed again.
        needMore,
        /// head() holds the final response head.
        head,
        /// The message ended; keepAlive() says whether the connection may carry another.
        complete,
        /// The answer is refused; error() says why in words.
        error,
    };
    struct Result {
        Event event;
        /// Bytes of the input taken; the rest belongs to the next call (or, after `complete`,
        /// is unsolicited data that makes the connection unusable).
        std::size_t consumed;
    };

    static constexpr std::size_t maxHeadBytes = 64 * 1024;

    ResponseParser();
    ~ResponseParser();
    ResponseParser(const ResponseParser&) = delete;
    ResponseParser& operator=(const ResponseParser&) = delete;

    /// Prepares for the answer to a new request; `headRequest`: it was a HEAD, so no body follows.
    void reset(bool headRequest);
    /// Reads `input` up to the next event; body bytes go to the end of `body`.
    Result feed(std::string_view input, std::string& body);
    /// The connection closed: completes a body read to the end of the connection, or is an error
    /// (a message cut short) in words.
    Result finish();

    const HTTPResponseHead& head() const;
    HTTPResponseHead takeHead();
    bool keepAlive() const;
    /// Why the answer was refused, e.g. "two different Content-Length values (50 and 100)".
    const std::string& error() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace verdaquin
