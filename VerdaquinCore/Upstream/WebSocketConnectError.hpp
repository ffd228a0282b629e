#pragma once
// WebSocketConnectError: the routing proxy's WebSocket could not be opened for a reason of this
// transport's own ("signed out", "bad url", "upstream answered 403"); transport failures are
// URLErrors instead. Thrown by WebSocketConnector::connect; any thread.

#include <stdexcept>
#include <string>

namespace verdaquin {

class WebSocketConnectError : public std::runtime_error {
public:
    explicit WebSocketConnectError(std::string detail) : std::runtime_error(detail), detail_(std::move(detail)) {}

    const std::string& detail() const noexcept { return detail_; }

    /// "upstream answered " and the HTTP status in decimal (0: no HTTP answer).
    static WebSocketConnectError upstreamAnswered(int status) {
        return WebSocketConnectError("upstream answered " + std::to_string(status));
    }

private:
    std::string detail_;
};

} // namespace verdaquin
