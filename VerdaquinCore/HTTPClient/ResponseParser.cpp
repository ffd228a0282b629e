#include "VerdaquinCore/HTTPClient/ResponseParser.hpp"

#include <llhttp.h>

namespace verdaquin {

struct ResponseParser::Impl {
    llhttp_t parser{};
    bool headRequest = false;
    HTTPResponseHead head;
    std::string field, value;
    bool headReady = false, headReported = false, messageDone = false, paused = false;
    std::size_t headBytes = 0;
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
        if (head.headers.size() >= maxHeaderCount) return refuse("sent more than 100 header lines");
        // llhttp hands folded lines and lone CRs over inside the value: refused here, since a
        // reader that takes a bare CR for a line end would see a header the server never sent.
        if (value.find('\n') != std::string::npos) return refuse("folded a header line");
        if (value.find('\r') != std::string::npos) return refuse("sent a bare CR in a header");
        if (value.find('\0') != std::string::npos || field.find('\0') != std::string::npos)
            return refuse("sent a NUL in a header");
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
        if (status == 101) return refuse("switched protocols (101) though the request asked for no upgrade");
        if (status < 200) {
            // An interim answer (100 Continue, 103 Early Hints): read and dropped.
            head.headers.clear();
            return 0;
        }
        head.status = status;
        headReady = true;
        if (headRequest) return 1; // no body follows, whatever the head says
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
    std::string words(llhttp_errno_t code) const;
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

std::string ResponseParser::Impl::words(llhttp_errno_t code) const {
    const std::string_view reason = llhttp_get_error_reason(&parser) ? llhttp_get_error_reason(&parser) : "";
    switch (code) {
    case HPE_UNEXPECTED_CONTENT_LENGTH:
        if (reason.find("Transfer-Encoding") != std::string_view::npos)
            return "sent both Content-Length and Transfer-Encoding";
        return "sent two Content-Length headers";
    case HPE_INVALID_CONTENT_LENGTH: return "sent an invalid Content-Length";
    case HPE_INVALID_CHUNK_SIZE: return "sent a bad chunk size";
    case HPE_INVALID_TRANSFER_ENCODING: return "sent an invalid Transfer-Encoding";
    case HPE_INVALID_VERSION:
    case HPE_INVALID_CONSTANT: return "did not answer in HTTP";
    case HPE_INVALID_STATUS: return "sent an invalid status line";
    case HPE_INVALID_HEADER_TOKEN: return "sent an invalid header";
    case HPE_CR_EXPECTED:
    case HPE_LF_EXPECTED:
    case HPE_STRICT: return "sent a malformed line end";
    default: return "sent a malformed answer (" + std::string(reason) + ")";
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
    const llhttp_errno_t code = llhttp_execute(&s.parser, input.data(), input.size());
    const std::size_t consumed =
        code == HPE_OK ? input.size() : static_cast<std::size_t>(llhttp_get_error_pos(&s.parser) - input.data());
    if (!s.headReady) {
        s.headBytes += consumed;
        if (s.headBytes > maxHeadBytes && s.error.empty()) s.error = "sent a head over 64 KiB";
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
    s.error = s.words(code);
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
