#include "VerdaquinCore/InterceptEngine/RequestParser.hpp"

#include "VerdaquinCore/InterceptEngine/RequestHeadCheck.hpp"
#include "VerdaquinCore/Support/Url.hpp"

#include <algorithm>
#include <utility>

#include <llhttp.h>

namespace verdaquin {
namespace {

// Optional white space around a header value (RFC 9110: spaces and tabs only).
std::string_view trimmedOWS(std::string_view text) { return trimmed(text, " \t"); }

} // namespace

struct RequestParser::Impl {
    enum class Phase { head, body, upgraded, failed };
    enum class Pending { none, head, body, messageComplete };

    explicit Impl(Limits l) : limits(l) {
        llhttp_init(&parser, HTTP_REQUEST, &settings());
        parser.data = this;
    }

    static const llhttp_settings_t& settings();
    static Impl& implOf(llhttp_t* p) { return *static_cast<Impl*>(p->data); }

    // Records the first refusal; later ones would only describe its consequences.
    void fail(Error kind, const char* why) {
        if (error == Error::none) {
            error = kind;
            reason = why;
        }
        phase = Phase::failed;
    }

    void startMessage() {
        url.clear();
        headers.clear();
        field.clear();
        value.clear();
        headerCount = 0;
        inTrailers = false;
    }

    // Every byte llhttp consumes that is not body data is request line, header, chunk framing or
    // trailer text. In all of it CR and LF appear only as CR LF, and a line never begins with a
    // space or tab (that would be a folded header line). llhttp 8.1 lets a bare LF end the
    // request line, the head and the trailer section, and joins folded lines; we refuse them, as
    // a front-end and a back-end reading such bytes differently is how requests get smuggled.
    // Runs of such text between pieces of body are bounded too (a head is budgeted before
    // llhttp sees it; trailers and chunk-size lines are checked here).
    bool scanFraming(const char* begin, const char* end) {
        for (const char* p = begin; p != end; ++p) {
            if (++framingRun > limits.maxHeadBytes) {
                fail(inTrailers ? Error::headTooLarge : Error::badRequest,
                     inTrailers ? "trailer section too large" : "chunk framing too long");
                return false;
            }
            const char c = *p;
            if (crPending) {
                if (c != '\n') {
                    fail(Error::badRequest, "CR without LF");
                    return false;
                }
                crPending = false;
                lineStart = true;
                continue;
            }
            if (c == '\r') {
                crPending = true;
                lineStart = false;
                continue;
            }
            if (c == '\n') {
                fail(Error::badRequest, "line ended by a bare LF");
                return false;
            }
            if (lineStart && (c == ' ' || c == '\t')) {
                fail(Error::badRequest, "folded header line");
                return false;
            }
            lineStart = false;
        }
        return true;
    }

    int headerText(std::string& into, const char* at, std::size_t length) {
        const std::string_view text(at, length);
        if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
            fail(Error::badRequest, "CR, LF or NUL in a header");
            return HPE_USER;
        }
        // Inside a head the byte budget already bounds this; trailers are not budgeted up front.
        if (into.size() + length > limits.maxHeadBytes) {
            fail(Error::headTooLarge, "header line too large");
            return HPE_USER;
        }
        into.append(text);
        return 0;
    }

    int onHeaderField(const char* at, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i) {
            if (!isTokenCharacter(at[i])) {
                fail(Error::badRequest, "invalid header name");
                return HPE_USER;
            }
        }
        return headerText(field, at, length);
    }

    int onHeaderFieldComplete() {
        if (++headerCount > limits.maxHeaderCount) {
            fail(Error::headTooLarge, "too many header lines");
            return HPE_USER;
        }
        return 0;
    }

    int onHeaderValueComplete() {
        if (field.empty()) {
            fail(Error::badRequest, "empty header name");
            return HPE_USER;
        }
        if (!inTrailers) {
            // Room for a usual head at once rather than growing through 1, 2, 4, 8, 16.
            if (headers.empty()) headers.reserve(16);
            headers.emplace_back(std::move(field), std::string(trimmedOWS(value)));
        }
        field.clear();
        value.clear();
        return 0;
    }

    // Takes the finished head or refuses it. A good head pauses llhttp, so the caller sees the
    // head before anything that follows it.
    int onHeadersComplete() {
        Head built;
        built.versionMajor = parser.http_major;
        built.versionMinor = parser.http_minor;
        built.method = llhttp_method_name(static_cast<llhttp_method_t>(parser.method));
        const RequestHeadCheck check =
            checkRequestHead(built.method, url, built.versionMajor, built.versionMinor, headers);
        if (!check.passed()) {
            fail(Error::badRequest, check.refusal);
            return HPE_USER;
        }
        built.target = std::move(url);
        built.expectsContinue = check.expectsContinue;
        built.webSocketUpgrade = check.webSocketHandshake;
        built.chunked = (parser.flags & F_CHUNKED) != 0;
        if ((parser.flags & F_CONTENT_LENGTH) != 0) {
            built.contentLength = parser.content_length;
        }
        // A "close" token wins over "keep-alive". llhttp's own verdict is folded in because
        // llhttp refuses any byte after a message it takes to be the connection's last; it also
        // reads Proxy-Connection as Connection, so "Proxy-Connection: close" closes as well.
        built.keepAlive = !check.closeToken && (check.keepAliveToken || built.versionMinor == 1) &&
            llhttp_should_keep_alive(&parser) != 0;
        built.headers = std::move(headers);
        headers = {};
        head = std::move(built);
        pending = Pending::head;
        return HPE_PAUSED;
    }

    llhttp_t parser{};
    Limits limits;
    Phase phase = Phase::head;
    Pending pending = Pending::none;
    Error error = Error::none;
    const char* reason = "";

    Head head;
    // The head being read.
    std::string url;
    HTTPHeaders headers;
    std::string field;
    std::string value;
    std::size_t headerCount = 0;
    bool inTrailers = false;
    std::size_t headBytes = 0;

    std::string_view bodySpan;

    // Framing scan state, carried across calls since a CR LF may straddle two reads.
    bool crPending = false;
    bool lineStart = false;
    std::size_t framingRun = 0;
};

const llhttp_settings_t& RequestParser::Impl::settings() {
    static const llhttp_settings_t instance = [] {
        llhttp_settings_t s;
        llhttp_settings_init(&s);
        s.on_message_begin = [](llhttp_t* p) {
            implOf(p).startMessage();
            return 0;
        };
        s.on_url = [](llhttp_t* p, const char* at, std::size_t length) {
            implOf(p).url.append(at, length);
            return 0;
        };
        s.on_header_field = [](llhttp_t* p, const char* at, std::size_t length) {
            return implOf(p).onHeaderField(at, length);
        };
        s.on_header_field_complete = [](llhttp_t* p) { return implOf(p).onHeaderFieldComplete(); };
        s.on_header_value = [](llhttp_t* p, const char* at, std::size_t length) {
            auto& impl = implOf(p);
            return impl.headerText(impl.value, at, length);
        };
        s.on_header_value_complete = [](llhttp_t* p) { return implOf(p).onHeaderValueComplete(); };
        s.on_headers_complete = [](llhttp_t* p) { return implOf(p).onHeadersComplete(); };
        s.on_body = [](llhttp_t* p, const char* at, std::size_t length) {
            if (length == 0) {
                return 0;
            }
            auto& impl = implOf(p);
            impl.bodySpan = std::string_view(at, length);
            impl.pending = Pending::body;
            return static_cast<int>(HPE_PAUSED);
        };
        s.on_chunk_header = [](llhttp_t* p) {
            if (p->content_length == 0) {
                // The last chunk: header lines from here on are trailers, read and dropped.
                auto& impl = implOf(p);
                impl.inTrailers = true;
                impl.headerCount = 0;
            }
            return 0;
        };
        s.on_message_complete = [](llhttp_t* p) {
            implOf(p).pending = Pending::messageComplete;
            return static_cast<int>(HPE_PAUSED);
        };
        return s;
    }();
    return instance;
}

RequestParser::RequestParser() : RequestParser(Limits{}) {}
RequestParser::RequestParser(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}
RequestParser::~RequestParser() = default;
RequestParser::RequestParser(RequestParser&&) noexcept = default;
RequestParser& RequestParser::operator=(RequestParser&&) noexcept = default;

const RequestParser::Head& RequestParser::head() const { return impl_->head; }

ParsedRequest RequestParser::takeRequest(std::shared_ptr<const RequestBody> body) {
    Head& head = impl_->head;
    return ParsedRequest{std::move(head.method), std::move(head.target),
                         removingHopByHopHeaders(std::move(head.headers)), std::move(body), head.keepAlive};
}
RequestParser::Error RequestParser::error() const { return impl_->error; }
std::string_view RequestParser::errorReason() const { return impl_->reason; }

RequestParser::Result RequestParser::feed(const char* data, std::size_t size) {
    Impl& s = *impl_;
    if (s.phase == Impl::Phase::upgraded) {
        s.fail(Error::badRequest, "bytes fed after a WebSocket upgrade head");
    }
    if (s.phase == Impl::Phase::failed) {
        return {Event::error, 0, {}};
    }
    // llhttp does pointer arithmetic on its input even when it is empty.
    static constexpr char noBytes[1] = {0};
    if (data == nullptr) {
        data = noBytes;
        size = 0;
    }

    std::size_t offset = 0;
    for (;;) {
        const char* start = data + offset;
        const std::size_t available = size - offset;
        // The head is budgeted before llhttp sees it, so an endless head never grows our buffers
        // past the limit however much the caller hands over at once.
        const std::size_t chunk = s.phase == Impl::Phase::head
            ? std::min(available, s.limits.maxHeadBytes - s.headBytes)
            : available;
        s.pending = Impl::Pending::none;
        s.bodySpan = {};
        const llhttp_errno_t err = llhttp_execute(&s.parser, start, chunk);

        if (err != HPE_OK && err != HPE_PAUSED && err != HPE_PAUSED_UPGRADE) {
            // A fault in the framing before the point where llhttp gave up came first and is the
            // one reported, so the verdict does not depend on how the bytes were cut into reads.
            const Error callbackError = std::exchange(s.error, Error::none);
            const char* callbackReason = s.reason;
            const char* stop = llhttp_get_error_pos(&s.parser);
            if (stop >= start && stop <= start + chunk && !s.scanFraming(start, stop)) {
                return {Event::error, 0, {}};
            }
            if (callbackError != Error::none) {
                s.fail(callbackError, callbackReason);
            } else {
                const char* why = llhttp_get_error_reason(&s.parser);
                s.fail(Error::badRequest, err == HPE_PAUSED_H2_UPGRADE ? "HTTP/2 connection preface"
                                          : why != nullptr            ? why
                                                                      : "malformed request");
            }
            return {Event::error, 0, {}};
        }

        const std::size_t used = err == HPE_OK
            ? chunk
            : static_cast<std::size_t>(llhttp_get_error_pos(&s.parser) - start);
        const char* framingEnd = s.pending == Impl::Pending::body ? s.bodySpan.data() : start + used;
        if (!s.scanFraming(start, framingEnd)) {
            return {Event::error, 0, {}};
        }
        if (s.phase == Impl::Phase::head) {
            s.headBytes += used;
        }
        offset += used;

        if (err == HPE_PAUSED_UPGRADE) {
            // llhttp takes "Connection: upgrade" with any Upgrade value as a protocol switch.
            // Only a WebSocket upgrade switches here (it stops at its head), so the connection
            // still speaks HTTP/1.1.
            llhttp_resume_after_upgrade(&s.parser);
            continue;
        }
        if (err == HPE_PAUSED) {
            llhttp_resume(&s.parser);
        }

        switch (s.pending) {
        case Impl::Pending::none:
            if (s.phase == Impl::Phase::head && s.headBytes >= s.limits.maxHeadBytes) {
                s.fail(Error::headTooLarge, "request head too large");
                return {Event::error, 0, {}};
            }
            if (offset < size) {
                continue;
            }
            return {Event::needMore, offset, {}};
        case Impl::Pending::head:
            s.phase = s.head.webSocketUpgrade ? Impl::Phase::upgraded : Impl::Phase::body;
            s.framingRun = 0;
            return {Event::head, offset, {}};
        case Impl::Pending::body:
            s.framingRun = 0;
            s.lineStart = false;
            return {Event::body, offset, s.bodySpan};
        case Impl::Pending::messageComplete:
            s.phase = Impl::Phase::head;
            s.headBytes = 0;
            s.framingRun = 0;
            s.lineStart = false;
            return {Event::messageComplete, offset, {}};
        }
    }
}

ParsedRequest RequestParser::Head::parsedRequest(std::shared_ptr<const RequestBody> body) const {
    return ParsedRequest{method, target, removingHopByHopHeaders(headers), std::move(body), keepAlive};
}

} // namespace verdaquin
