#include "VerdaquinCore/HTTPClient/ResponseHeadCheck.hpp"

#include <cstdint>
#include <optional>

#include "VerdaquinCore/Support/Text.hpp"

namespace verdaquin {

namespace {

using Fault = ResponseHeadFault;

// The first CR, LF or NUL in a value, as a fault. A CR LF followed by white space is a folded
// continuation (the parser keeps folds that way); any other CR or LF is a line end some reader
// would take and another would not.
Fault valueFault(std::string_view value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        switch (value[i]) {
        case '\0': return Fault::nulByte;
        case '\n': return Fault::bareLF;
        case '\r': {
            const bool folded = i + 2 < value.size() && value[i + 1] == '\n' && (value[i + 2] == ' ' || value[i + 2] == '\t');
            return folded ? Fault::foldedLine : Fault::bareCR;
        }
        default: break;
        }
    }
    return Fault::none;
}

// 1*DIGIT within what a signed 64-bit length holds (curl's and ours), else nothing.
std::optional<std::uint64_t> parseLength(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return n;
}

ResponseHeadVerdict refused(Fault fault, std::string words) {
    ResponseHeadVerdict verdict;
    verdict.fault = fault;
    verdict.words = std::move(words);
    return verdict;
}

// Every Content-Length value (fields and list members alike) must be the same number; the
// fields are then merged into the first. Nothing when they are, a refusal otherwise.
std::optional<ResponseHeadVerdict> mergeContentLengths(HTTPHeaders& headers) {
    std::optional<std::uint64_t> length;
    std::size_t first = headers.size();
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (!asciiEqualsIgnoringCase(headers[i].first, "content-length")) continue;
        if (first == headers.size()) first = i;
        std::string_view rest = headers[i].second;
        for (;;) {
            const auto comma = rest.find(',');
            const auto n = parseLength(trimmed(rest.substr(0, comma), " \t"));
            if (!n) return refused(Fault::badContentLength, ResponseHeadCheck::words(Fault::badContentLength));
            if (length && *length != *n)
                return refused(Fault::conflictingContentLength, "two different Content-Length values (" +
                                                                    std::to_string(*length) + " and " +
                                                                    std::to_string(*n) + ")");
            length = n;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (!length) return std::nullopt;
    headers[first].second = std::to_string(*length);
    for (std::size_t i = headers.size(); i-- > first + 1;)
        if (asciiEqualsIgnoringCase(headers[i].first, "content-length")) headers.erase(headers.begin() + static_cast<std::ptrdiff_t>(i));
    return std::nullopt;
}

// The codings of every Transfer-Encoding field together: the only one whose end this client
// can find and pass on as it is meant is a single "chunked" (any coding beneath it would
// reach the client undeclared once the hop's header is dropped).
bool chunkedAlone(const HTTPHeaders& headers) {
    int codings = 0;
    bool chunked = false;
    for (const auto& [name, value] : headers) {
        if (!asciiEqualsIgnoringCase(name, "transfer-encoding")) continue;
        std::string_view rest = value;
        for (;;) {
            const auto comma = rest.find(',');
            ++codings;
            chunked = asciiEqualsIgnoringCase(trimmed(rest.substr(0, comma), " \t"), "chunked");
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return codings == 1 && chunked;
}

std::string sizeWords(std::size_t bytes) {
    if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " bytes";
}

} // namespace

ResponseHeadVerdict ResponseHeadCheck::check(ReceivedResponseHead head, bool upgradeAsked, const ResponseHeadLimits& limits) {
    if (head.wireBytes > limits.maxBytes) return refused(Fault::oversized, words(Fault::oversized, {}, limits));
    if (head.headers.size() > limits.maxFields) return refused(Fault::tooManyFields, words(Fault::tooManyFields, {}, limits));
    if (head.status < 100 || head.status > 599)
        return refused(Fault::badStatus, "status " + std::to_string(head.status) + " outside 100 to 599");
    for (const auto& [name, value] : head.headers) {
        if (!isToken(name)) return refused(Fault::badFieldName, words(Fault::badFieldName));
        if (const Fault fault = valueFault(value); fault != Fault::none) return refused(fault, words(fault, name));
    }
    // This exchange would end at the 101 with the connection handed to another protocol that
    // nobody on the client's side speaks: the client would wait for an answer that never comes.
    if (head.status == 101 && !upgradeAsked) return refused(Fault::unaskedUpgrade, words(Fault::unaskedUpgrade));

    // With both, the length the server meant is unknowable: RFC 9112 lets Transfer-Encoding win,
    // but a server sending both may as well have meant the length, and whatever of the body
    // the two readings disagree about would be read as the next answer on a reused connection.
    // Refused, as requests with both are; the connection closes with the refusal.
    const bool hasLength = headerValue(head.headers, "content-length").has_value();
    const bool hasCoding = headerValue(head.headers, "transfer-encoding").has_value();
    if (hasLength && hasCoding)
        return refused(Fault::contentLengthWithTransferEncoding, words(Fault::contentLengthWithTransferEncoding));
    if (hasCoding && !chunkedAlone(head.headers))
        return refused(Fault::unsupportedTransferEncoding, words(Fault::unsupportedTransferEncoding));
    if (auto refusal = mergeContentLengths(head.headers)) return std::move(*refusal);

    ResponseHeadVerdict verdict;
    verdict.headers = std::move(head.headers);
    return verdict;
}

void ResponseHeadCheck::addLine(ReceivedResponseHead& head, std::string_view line, std::size_t lineBytes) {
    head.wireBytes += lineBytes;
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
        auto& value = head.headers.back().second;
        value += "\r\n";
        value += line;
    } else if (const auto colon = line.find(':'); colon == std::string_view::npos) {
        head.headers.emplace_back(std::string(), std::string(line));
    } else {
        head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1), " \t")));
    }
}

std::string ResponseHeadCheck::words(ResponseHeadFault fault, std::string_view fieldName, const ResponseHeadLimits& limits) {
    // A name is shown only once it is known to be a token (no line break, nothing to spoof a
    // log line with), and cut short.
    const std::string where = isToken(fieldName) ? "header " + std::string(fieldName.substr(0, 40)) : "a header";
    switch (fault) {
    case Fault::none: return {};
    case Fault::oversized: return "a response head over " + sizeWords(limits.maxBytes);
    case Fault::tooManyFields: return "more than " + std::to_string(limits.maxFields) + " header lines";
    case Fault::badStatus: return "a status outside 100 to 599";
    case Fault::unaskedUpgrade: return "101 Switching Protocols to a request that asked for no upgrade";
    case Fault::badFieldName: return "a header line without a valid name";
    case Fault::bareCR: return "a bare CR in " + where;
    case Fault::bareLF: return "a bare LF in " + where;
    case Fault::nulByte: return "a NUL byte in " + where;
    case Fault::foldedLine: return "a folded line (obs-fold) in " + where;
    case Fault::badContentLength: return "an invalid Content-Length";
    case Fault::conflictingContentLength: return "two different Content-Length values";
    case Fault::contentLengthWithTransferEncoding: return "both Content-Length and Transfer-Encoding";
    case Fault::unsupportedTransferEncoding: return "a Transfer-Encoding other than chunked";
    }
    return {};
}

} // namespace verdaquin
