#pragma once
// LiveWebSocketConnector: opens routed WebSockets at the routing proxy with Boost.Beast's client
// (wss for an https proxy base, ws for http), carrying the device token and the client's
// forwardable handshake headers and subprotocols. connect() is awaited on the client
// connection's event loop: the socket is created on the awaiting coroutine's executor and the
// returned UpstreamWebSocket belongs to that loop. The connector itself holds no mutable state;
// one serves every loop.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VerdaquinCore/Account/SessionStore.hpp"
#include "VerdaquinCore/Account/TokenProvider.hpp"
#include "VerdaquinCore/HTTPClient/HTTPSession.hpp"
#include "VerdaquinCore/Upstream/WebSocketConnector.hpp"

namespace verdaquin {

class LiveWebSocketConnector : public WebSocketConnector {
public:
    /// Largest message accepted from the routing proxy.
    static constexpr std::size_t maxMessageBytes = 64 * 1024 * 1024;
    static constexpr std::chrono::milliseconds defaultOpenTimeout = std::chrono::seconds(15);
    /// How long a closing handshake may take before the connection is simply dropped.
    static constexpr std::chrono::milliseconds defaultCloseTimeout = std::chrono::seconds(5);

    /// `transport` gives the extra trusted roots and connect-to overrides, exactly as the HTTP
    /// transport uses them; its other members do not apply. `openTimeout` bounds everything from
    /// name resolution to the routing proxy's 101 answer. Throws std::runtime_error when an
    /// extra CA file cannot be read.
    LiveWebSocketConnector(std::string proxyBase, std::shared_ptr<SessionStore> sessionStore,
                           std::shared_ptr<TokenProvider> tokens, const HTTPSessionConfiguration& transport = {},
                           std::chrono::milliseconds openTimeout = defaultOpenTimeout,
                           std::chrono::milliseconds closeTimeout = defaultCloseTimeout);
    ~LiveWebSocketConnector() override;

    /// Throws WebSocketConnectError ("signed out" before anything is sent, "bad url",
    /// "upstream answered N" when the routing proxy answers the handshake with status N, which
    /// includes redirects: they are not followed), the token error, or URLError (timedOut when
    /// not open within the open timeout; badServerResponse for a 101 that breaks the handshake
    /// rules, such as a subprotocol nobody offered).
    boost::asio::awaitable<std::shared_ptr<UpstreamWebSocket>> connect(WebSocketUpstreamRequest request) override;

    const std::string& proxyBase() const { return proxyBase_; }

    /// The routing proxy's WebSocket URL for a request: the HTTP routing URL with https turned
    /// into wss and http into ws; nothing when that is not an absolute ws/wss URL.
    static std::optional<std::string> webSocketURL(std::string_view proxyBase, std::string_view host,
                                                   std::string_view path);

    struct Transport;

private:
    std::string proxyBase_;
    std::shared_ptr<SessionStore> sessionStore_;
    std::shared_ptr<TokenProvider> tokens_;
    std::shared_ptr<const Transport> transport_;
};

} // namespace verdaquin
