#pragma once
// WebSocketMessage: one whole WebSocket data message, text or binary, as the bridge and the
// upstream WebSocket exchange it (fragmentation is never preserved). A plain value; any thread.

#include <string>

namespace verdaquin {

struct WebSocketMessage {
    enum class Kind { text, binary };

    Kind kind = Kind::binary;
    /// The payload; for `text` always valid UTF-8.
    std::string data;

    static WebSocketMessage text(std::string utf8) { return {Kind::text, std::move(utf8)}; }
    static WebSocketMessage binary(std::string bytes) { return {Kind::binary, std::move(bytes)}; }

    bool isText() const { return kind == Kind::text; }
    bool operator==(const WebSocketMessage&) const = default;
};

} // namespace verdaquin
