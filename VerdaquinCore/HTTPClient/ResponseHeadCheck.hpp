#pragma once
// ResponseHeadCheck: whether a response head from an upstream server (an origin or the routing
// proxy) can be passed on without ambiguity, judged before anything of it reaches a client. A
// head whose framing or header lines two readers could take two ways (two lengths, a bare CR
// that some clients end a line at, a 101 nobody asked for) is refused as a whole, with words
// saying why; the client then gets the proxy's own 502 instead of the origin's bytes.
//
// A pure function over the head as the HTTP client parsed it, so that it serves whichever
// client reads the bytes (libcurl's header callbacks today, a native parser later). It does no
// I/O and keeps no state: any thread may call it.

#include <cstddef>
#include <string>
#include <string_view>

#include "VerdaquinCore/HTTP/HTTPHeaders.hpp"

namespace verdaquin {

/// What is wrong with a response head; `none` for a sound one.
enum class ResponseHeadFault {
    none,
    oversized,
    tooManyFields,
    badStatus,
    unaskedUpgrade,
    badFieldName,
    bareCR,
    bareLF,
    nulByte,
    foldedLine,
    badContentLength,
    conflictingContentLength,
    contentLengthWithTransferEncoding,
    unsupportedTransferEncoding,
};

struct ResponseHeadLimits {
    /// Bytes of the whole head as received, status line and line ends included.
    std::size_t maxBytes = 64 * 1024;
    /// Header lines (folded continuations not counted apart).
    std::size_t maxFields = 256;
};

/// A response head as the client parsed it. Names exactly as received (white space around them
/// kept, so that "Name :" shows); values with the white space around them removed and nothing
/// else: a folded continuation stays in its value as CR LF and the line as received, a CR or NUL
/// stays where it was. A line without a colon is a field with an empty name and the line as value.
struct ReceivedResponseHead {
    int status = 0;
    HTTPHeaders headers;
    /// What the head took on the wire (status line, header lines and their line ends).
    std::size_t wireBytes = 0;
};

struct ResponseHeadVerdict {
    ResponseHeadFault fault = ResponseHeadFault::none;
    /// The fault in a few words, for log lines ("two different Content-Length values (50 and
    /// 100)"); never a header value. Empty for a sound head.
    std::string words;
    /// A sound head's headers, to pass on: a Content-Length said more than once with one value
    /// (RFC 9110 8.6) kept once, at its first place. Empty when refused.
    HTTPHeaders headers;

    bool sound() const { return fault == ResponseHeadFault::none; }
};

class ResponseHeadCheck {
public:
    /// `upgradeAsked`: the request asked to switch protocols, so a 101 is an answer to it.
    /// Size is judged first, so a reader may call this with the part of a head it has read once
    /// that part is over the limits, and stop reading.
    static ResponseHeadVerdict check(ReceivedResponseHead head, bool upgradeAsked, const ResponseHeadLimits& limits = {});

    /// Adds one header line (its line end removed) to `head` the way check() expects it: a line
    /// beginning with white space continues the previous field's value, a line without a colon
    /// is a field with an empty name. Counts its bytes (`lineBytes`, line end included) too.
    static void addLine(ReceivedResponseHead& head, std::string_view line, std::size_t lineBytes);

    /// The words for `fault`; `fieldName` names the header a line fault was found in ("a
    /// header" when empty).
    static std::string words(ResponseHeadFault fault, std::string_view fieldName = {},
                             const ResponseHeadLimits& limits = {});
};

} // namespace verdaquin
