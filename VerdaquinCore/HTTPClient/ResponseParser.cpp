#include "VerdaquinCore/HTTPClient/ResponseParser.hpp"

#include <llhttp.h>

#include <optional>

#include "VerdaquinCore/HTTPClient/ResponseHeadCheck.hpp"
#include "VerdaquinCore/Support/Text.hpp"

namespace verdaquin {

struct ResponseParser::Impl {
    llhttp_t parser{};
    bool headRequest = false;
    HTTPResponseHead head;
    std::string field, value;
    bool headReady = false, headReported = false, messageDone = false, paused = false;
    std::size_t headBytes = 0;
    std::size_t wireBytes = 0;
    std::string* body = nullptr;
    std::string error;

    static Impl& of(llhttp_t* p) { return *static_cast<Impl*>(p->data); }
    static const llhttp_settings_t& settings();

    void start() {
        llhttp_init(&parser, HTTP_RESPONSE, &settings());
        parser.data = this;
    }
    int refuse(std::string why) {
        error = std::move(why);
        return -1;
    }
    int endHeaderLine() {
        // Counted as received (name, value, ": " and the line end) for the head's size.
        wireBytes += field.size() + value.size() + 4;
        if (head.headers.size() >= ResponseHeadLimits{}.maxFields + 1)
            return refuse(ResponseHeadCheck::words(ResponseHeadFault::tooManyFields));
        // Room for a usual head at once rather than growing through 1, 2, 4, 8, 16.
        if (head.headers.empty()) head.headers.reserve(16);
        const auto first = value.find_first_not_of(" \t");
        const auto last = value.find_last_not_of(" \t");
        head.headers.emplace_back(std::move(field), first == std::string::npos ? std::string()
                                                                              : value.substr(first, last - first + 1));
        field.clear();
        value.clear();
        return 0;
    }
    int headersComplete() {
        const int status = parser.status_code;
        if (status < 200 && status != 101) {
            // An interim answer (100 Continue, 103 Early Hints): read and dropped.
            head.headers.clear();
            wireBytes = 0;
            return 0;
        }
        // What llhttp lets through and two readers could still take two ways (a bare CR or a
        // fold inside a value, an unasked 101, a status out of range, codings) is judged here.
        auto verdict = ResponseHeadCheck::check({status, std::move(head.headers), wireBytes}, false);
        if (!verdict.sound()) return refuse(std::move(verdict.words));
        head.headers = std::move(verdict.headers);
        head.status = status;
        headReady = true;
        if (headRequest) return 1; // no body follows, whatever the head says
        // Without a body the answer ends with its head. llhttp would say so only once it is fed
        // another byte, and none may come: the end is taken here.
        const bool noBody = status == 204 || status == 304 ||
                            ((parser.flags & F_CONTENT_LENGTH) && !(parser.flags & F_CHUNKED) && parser.content_length == 0);
        if (noBody) messageDone = true;
        return HPE_PAUSED;
    }
    int messageComplete() {
        if (!headReady) {
            headBytes = 0;
            return 0; // the end of an interim answer: the real one follows
        }
        messageDone = true;
        return HPE_PAUSED;
    }
    std::string words(llhttp_errno_t code, std::string_view rest) const;

    // Where the head's bytes stand between reads: at the start of a line, and the name of the
    // line under way (up to its colon, at most 40 characters), for the words of a fold.
    bool atLineStart = false;
    bool inName = false;
    std::string lineName, lastName;
    // The name of the header a line beginning with white space continues ("" for none: a first
    // line that is no header), if `bytes` hold one.
    std::optional<std::string> foldIn(std::string_view bytes) {
        for (char c : bytes) {
            if (atLineStart && (c == ' ' || c == '\t')) return lastName;
            if (c == '\n') {
                atLineStart = true;
                if (!lineName.empty()) lastName = lineName;
                lineName.clear();
                inName = true;
                continue;
            }
            atLineStart = false;
            if (!inName) continue;
            if (c == ':' || c == '\r') inName = false;
            else if (lineName.size() < 40) lineName += c;
        }
        return std::nullopt;
    }
};

const llhttp_settings_t& ResponseParser::Impl::settings() {
    static const llhttp_settings_t instance = [] {
        llhttp_settings_t s;
        llhttp_settings_init(&s);
        s.on_header_field = [](llhttp_t* p, const char* at, std::size_t length) {
            of(p).field.append(at, length);
            return 0;
        };
        s.on_header_value = [](llhttp_t* p, const char* at, std::size_t length) {
            of(p).value.append(at, length);
            return 0;
        };
        s.on_header_value_complete = [](llhttp_t* p) { return of(p).endHeaderLine(); };
        s.on_headers_complete = [](llhttp_t* p) { return of(p).headersComplete(); };
        s.on_body = [](llhttp_t* p, const char* at, std::size_t length) {
            of(p).body->append(at, length);
            return 0;
        };
        s.on_message_complete = [](llhttp_t* p) { return of(p).messageComplete(); };
        return s;
    }();
    return instance;
}

std::string ResponseParser::Impl::words(llhttp_errno_t code, std::string_view rest) const {
    const char at = rest.empty() ? '\0' : rest.front();
    using Fault = ResponseHeadFault;
    const std::string_view reason = llhttp_get_error_reason(&parser) ? llhttp_get_error_reason(&parser) : "";
    const bool inValue = reason.find("value") != std::string_view::npos;
    switch (code) {
    case HPE_UNEXPECTED_CONTENT_LENGTH:
        if (reason.find("Transfer-Encoding") != std::string_view::npos)
            return ResponseHeadCheck::words(Fault::contentLengthWithTransferEncoding);
        // llhttp stops at the second one, whatever its value: one said twice alike is refused too
        // (RFC 9110 lets a recipient reject it rather than merge it).
        return "a repeated Content-Length";
    case HPE_INVALID_CONTENT_LENGTH: return ResponseHeadCheck::words(Fault::badContentLength);
    case HPE_INVALID_TRANSFER_ENCODING: return ResponseHeadCheck::words(Fault::unsupportedTransferEncoding);
    case HPE_INVALID_CHUNK_SIZE: return "bad chunked coding";
    case HPE_INVALID_STATUS: return ResponseHeadCheck::words(Fault::badStatus);
    case HPE_INVALID_VERSION:
    case HPE_INVALID_CONSTANT: return "no HTTP/1.1 status line";
    case HPE_UNEXPECTED_SPACE: return ResponseHeadCheck::words(Fault::badFieldName);
    case HPE_INVALID_HEADER_TOKEN:
    case HPE_CR_EXPECTED:
    case HPE_LF_EXPECTED:
    case HPE_STRICT:
        if (headReady) return "bad chunked coding";
        // Only a value's fault names its header: the name is whole by then, however the reads
        // fell, while a name still being read may be cut short.
        if (!inValue || field.empty()) return ResponseHeadCheck::words(Fault::badFieldName);
        if (at == '\0') return ResponseHeadCheck::words(Fault::nulByte, field);
        return ResponseHeadCheck::words(at == '\n' ? Fault::bareLF : Fault::bareCR, field);
    default: return "a malformed answer (" + std::string(reason) + ")";
    }
}

ResponseParser::ResponseParser() : impl_(std::make_unique<Impl>()) {
    impl_->start();
}

ResponseParser::~ResponseParser() = default;

void ResponseParser::reset(bool headRequest) {
    Impl& s = *impl_;
    s.start();
    s.headRequest = headRequest;
    s.head = {};
    s.field.clear();
    s.value.clear();
    s.headReady = s.headReported = s.messageDone = s.paused = false;
    s.headBytes = 0;
    s.wireBytes = 0;
    s.atLineStart = s.inName = false;
    s.lineName.clear();
    s.lastName.clear();
    s.error.clear();
}

ResponseParser::Result ResponseParser::feed(std::string_view input, std::string& body) {
    Impl& s = *impl_;
    if (!s.error.empty()) return {Event::error, 0};
    if (s.headReady && !s.headReported) {
        s.headReported = true;
        return {Event::head, 0};
    }
    if (s.messageDone) return {Event::complete, 0};
    if (s.paused) {
        llhttp_resume(&s.parser);
        s.paused = false;
    }
    s.body = &body;
    // llhttp takes a null pointer for the end of an open body span: never hand it one.
    if (input.data() == nullptr) input = std::string_view("", 0);
    const bool inHead = !s.headReady;
    const llhttp_errno_t code = llhttp_execute(&s.parser, input.data(), input.size());
    const std::size_t consumed =
        code == HPE_OK ? input.size() : static_cast<std::size_t>(llhttp_get_error_pos(&s.parser) - input.data());
    // llhttp joins a folded header line (obs-fold) to the value before it without a trace; so
    // the head's bytes it took are looked at for a line that starts with white space. A pause at
    // the head (or at the end of a bodiless answer) leaves `consumed` at the head's end.
    if (inHead && s.error.empty()) {
        if (auto folded = s.foldIn(input.substr(0, consumed))) {
            s.error = folded->empty() ? ResponseHeadCheck::words(ResponseHeadFault::badFieldName)
                                      : ResponseHeadCheck::words(ResponseHeadFault::foldedLine, *folded);
            return {Event::error, consumed};
        }
    }
    if (!s.headReady) {
        s.headBytes += consumed;
        if (s.headBytes > maxHeadBytes && s.error.empty())
            s.error = ResponseHeadCheck::words(ResponseHeadFault::oversized);
    }
    if (!s.error.empty()) return {Event::error, consumed};
    if (code == HPE_OK) return {Event::needMore, consumed};
    if (code == HPE_PAUSED) {
        s.paused = true;
        if (s.headReady && !s.headReported) {
            s.headReported = true;
            return {Event::head, consumed};
        }
        return {Event::complete, consumed};
    }
    s.error = s.words(code, input.substr(std::min(consumed, input.size())));
    return {Event::error, consumed};
}

ResponseParser::Result ResponseParser::finish() {
    Impl& s = *impl_;
    if (!s.error.empty()) return {Event::error, 0};
    if (s.messageDone) return {Event::complete, 0};
    if (s.paused) {
        llhttp_resume(&s.parser);
        s.paused = false;
    }
    std::string ignored;
    s.body = &ignored;
    const llhttp_errno_t code = llhttp_finish(&s.parser);
    if ((code == HPE_OK || code == HPE_PAUSED) && s.messageDone) {
        if (!s.headReported) {
            s.headReported = true;
            return {Event::head, 0};
        }
        return {Event::complete, 0};
    }
    if (s.error.empty())
        s.error = s.headReady ? "closed the connection before the answer was complete"
                              : "closed the connection without answering";
    return {Event::error, 0};
}

const HTTPResponseHead& ResponseParser::head() const {
    return impl_->head;
}

HTTPResponseHead ResponseParser::takeHead() {
    return std::move(impl_->head);
}

bool ResponseParser::keepAlive() const {
    return impl_->messageDone && llhttp_should_keep_alive(&impl_->parser) != 0;
}

const std::string& ResponseParser::error() const {
    return impl_->error;
}

} // namespace verdaquin
