#include "VerdaquinCore/InterceptEngine/RequestHeadCheck.hpp"

#include <cstddef>

#include "VerdaquinCore/InterceptEngine/ParsedRequest.hpp"
#include "VerdaquinCore/Support/Text.hpp"

namespace verdaquin {
namespace {

// A path segment that is "." or "..", also with its dots percent-encoded ("%2e", "%2E.").
bool isDotSegment(std::string_view segment) {
    std::size_t dots = 0;
    while (!segment.empty()) {
        if (segment.front() == '.') {
            segment.remove_prefix(1);
        } else if (segment.size() >= 3 && segment[0] == '%' && segment[1] == '2' &&
                   (segment[2] == 'e' || segment[2] == 'E')) {
            segment.remove_prefix(3);
        } else {
            return false;
        }
        if (++dots > 2) return false;
    }
    return dots > 0;
}

// Whether the path of an origin-form target (the part before "?") has a "." or ".." segment.
// The origin or the routing proxy would resolve it (URL parsers decode "%2e" as a dot), so the
// path the rules judged would not be the path served.
bool hasDotSegment(std::string_view target) {
    std::string_view path = target.substr(0, target.find('?'));
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        if (isDotSegment(path.substr(0, slash))) return true;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return false;
}

// Sec-WebSocket-Key: the base64 text of 16 bytes, i.e. 22 base64 characters and "==".
bool isWebSocketKey(std::string_view key) {
    if (key.size() != 24 || key.substr(22) != "==") return false;
    for (const char c : key.substr(0, 22)) {
        const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '+' || c == '/';
        if (!base64) return false;
    }
    return true;
}

const char* requestLineRefusal(std::string_view method, std::string_view target, int major, int minor) {
    if (major != 1 || (minor != 0 && minor != 1)) return "unsupported HTTP version";
    // Its target is an authority, never a path: there is no origin-form CONNECT.
    if (method == "CONNECT") return "CONNECT inside an intercepted connection";
    // The upstream URL is "https://" + the CONNECT host + this target, so anything but a path
    // ("@evil.example/x", ".evil.example/x", an absolute URL) could name another host.
    if (target == "*") {
        if (method != "OPTIONS") return "asterisk target outside OPTIONS";
    } else if (target.empty() || target.front() != '/') {
        return "request target not in origin form";
    }
    for (const char c : target) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F) return "invalid character in request target";
    }
    if (hasDotSegment(target)) return "dot segment in the request target path";
    return nullptr;
}

// What the header lines say, counted once.
struct HeaderTally {
    std::size_t hosts = 0;
    std::size_t contentLengths = 0;
    std::size_t transferEncodings = 0;
    bool onlyChunked = true;
    bool upgradeToken = false;
    std::size_t webSocketKeys = 0;
    bool webSocketKeyValid = false;
    std::size_t webSocketVersions = 0;
    bool webSocketVersion13 = false;
};

HeaderTally tally(const HTTPHeaders& headers, RequestHeadCheck& check) {
    HeaderTally t;
    for (const auto& [name, text] : headers) {
        if (asciiEqualsIgnoringCase(name, "host")) {
            ++t.hosts;
        } else if (asciiEqualsIgnoringCase(name, "content-length")) {
            ++t.contentLengths;
        } else if (asciiEqualsIgnoringCase(name, "transfer-encoding")) {
            ++t.transferEncodings;
            t.onlyChunked = t.onlyChunked && asciiEqualsIgnoringCase(text, "chunked");
        } else if (asciiEqualsIgnoringCase(name, "connection")) {
            forEachListToken(text, [&](std::string_view token) {
                check.closeToken = check.closeToken || asciiEqualsIgnoringCase(token, "close");
                check.keepAliveToken = check.keepAliveToken || asciiEqualsIgnoringCase(token, "keep-alive");
                t.upgradeToken = t.upgradeToken || asciiEqualsIgnoringCase(token, "upgrade");
            });
        } else if (asciiEqualsIgnoringCase(name, "sec-websocket-key")) {
            ++t.webSocketKeys;
            t.webSocketKeyValid = isWebSocketKey(text);
        } else if (asciiEqualsIgnoringCase(name, "sec-websocket-version")) {
            ++t.webSocketVersions;
            t.webSocketVersion13 = text == "13";
        } else if (asciiEqualsIgnoringCase(name, "expect")) {
            check.expectsContinue = check.expectsContinue || asciiEqualsIgnoringCase(text, "100-continue");
        }
    }
    return t;
}

const char* headerRefusal(const HeaderTally& t, bool http11) {
    if (t.hosts > 1) return "repeated Host header";
    if (t.hosts == 0 && http11) return "missing Host header";
    if (t.contentLengths > 1) return "repeated Content-Length header";
    if (t.transferEncodings > 0) {
        if (!http11) return "Transfer-Encoding on HTTP/1.0";
        // Any other coding would reach the origin still encoded once the header is dropped as
        // hop-by-hop; several headers are how "chunked" gets hidden from one reader.
        if (t.transferEncodings > 1 || !t.onlyChunked || t.contentLengths > 0) return "unsupported Transfer-Encoding";
    }
    return nullptr;
}

} // namespace

RequestHeadCheck checkRequestHead(std::string_view method, std::string_view target, int versionMajor,
                                  int versionMinor, const HTTPHeaders& headers) {
    RequestHeadCheck check;
    check.refusal = requestLineRefusal(method, target, versionMajor, versionMinor);
    if (check.refusal) return check;
    const bool http11 = versionMinor == 1;
    const HeaderTally t = tally(headers, check);
    check.refusal = headerRefusal(t, http11);
    if (check.refusal) return check;
    // Only a complete handshake switches the connection to WebSocket; anything else that asks
    // for an upgrade is served as an ordinary request. A handshake has no body: the bytes after
    // it are WebSocket frames.
    check.webSocketHandshake = method == "GET" && http11 && t.upgradeToken && isWebSocketUpgrade(headers) &&
        t.webSocketKeys == 1 && t.webSocketKeyValid && t.webSocketVersions == 1 && t.webSocketVersion13 &&
        t.contentLengths == 0 && t.transferEncodings == 0;
    return check;
}

} // namespace verdaquin
