#pragma once
// WebSocketEvent: what receiving from an upstream WebSocket yields: a whole message, or the
// routing proxy's close with its code and reason. A plain value; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "VerdaquinCore/Upstream/WebSocketMessage.hpp"

namespace verdaquin {

struct WebSocketEvent {
    struct Close {
        /// None when the close frame carried no code.
        std::optional<std::uint16_t> code;
        /// None when the close frame carried no reason.
        std::optional<std::string> reason;
        bool operator==(const Close&) const = default;
    };

    std::variant<WebSocketMessage, Close> value;

    static WebSocketEvent message(WebSocketMessage m) { return {std::move(m)}; }
    static WebSocketEvent close(std::optional<std::uint16_t> code, std::optional<std::string> reason) {
        return {Close{code, std::move(reason)}};
    }

    const WebSocketMessage* asMessage() const { return std::get_if<WebSocketMessage>(&value); }
    const Close* asClose() const { return std::get_if<Close>(&value); }
    bool operator==(const WebSocketEvent&) const = default;
};

} // namespace verdaquin
