#pragma once
// The checks a parsed request head must pass before anything is sent on its behalf: version,
// method, target form, Host, and the body framing headers (Content-Length and Transfer-Encoding
// alone, together, repeated). A front-end and a back-end that frame one byte stream differently
// are how requests get smuggled, so whatever two readers could take two ways is refused rather
// than interpreted. Also reads what the head asks for (keep-alive, 100-continue, a WebSocket
// handshake). A pure function of the head; RequestParser calls it once per head. Faults in the
// bytes themselves (bare CR or LF, folded lines, bad header-name characters) are found while the
// head is read, before it exists as a head.

#include <string_view>

#include "VerdaquinCore/HTTP/HTTPHeaders.hpp"

namespace verdaquin {

struct RequestHeadCheck {
    /// Why the head is refused (a short fixed text, answered 400); null when it passes. The
    /// members below mean nothing for a refused head.
    const char* refusal = nullptr;
    /// Some Expect value is "100-continue" (any letter case).
    bool expectsContinue = false;
    /// A Connection token "close", and one "keep-alive" (any letter case).
    bool closeToken = false;
    bool keepAliveToken = false;
    /// A complete WebSocket opening handshake: GET, HTTP/1.1, a Connection token "upgrade",
    /// isWebSocketUpgrade(headers), one Sec-WebSocket-Key of 16 bytes in base64, one
    /// Sec-WebSocket-Version "13", no Content-Length and no Transfer-Encoding.
    bool webSocketHandshake = false;

    bool passed() const { return refusal == nullptr; }
};

/// `headers` as received (hop-by-hop ones included), values without surrounding white space.
RequestHeadCheck checkRequestHead(std::string_view method, std::string_view target, int versionMajor,
                                  int versionMinor, const HTTPHeaders& headers);

} // namespace verdaquin
