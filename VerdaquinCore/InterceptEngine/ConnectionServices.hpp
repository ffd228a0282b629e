#pragma once
// What the engine offers each of its connections, and nothing more: the decisions, the host's
// server context, the transports, the trust store for origins, counters and notices. The engine
// implements it; connection handlers reach it through their loop's LoopContext. Every member may
// be called from any engine loop at once.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ssl/context.hpp>

#include "VerdaquinCore/Account/DeviceSession.hpp"
#include "VerdaquinCore/HTTPClient/SpoolBudget.hpp"
#include "VerdaquinCore/InterceptEngine/EngineStats.hpp"
#include "VerdaquinCore/InterceptEngine/InterceptDecision.hpp"
#include "VerdaquinCore/Messaging/EngineNotice.hpp"
#include "VerdaquinCore/Support/Clock.hpp"
#include "VerdaquinCore/Upstream/Upstreams.hpp"
#include "VerdaquinCore/Upstream/WebSocketConnector.hpp"
#include "VerdaquinCore/WebSocketBridge/WebSocketMessageBudget.hpp"

namespace verdaquin {

class ConnectionServices {
public:
    virtual ~ConnectionServices() = default;

    /// The rules cover the host and the root permits it.
    virtual bool shouldIntercept(std::string_view host) const = 0;
    /// The handling of one request on an intercepted connection (the path's query is ignored).
    virtual InterceptDecision decision(std::string_view host, std::string_view path,
                                       std::string_view method) const = 0;
    /// The TLS server context with the host's leaf; throws when none can be made.
    virtual std::shared_ptr<boost::asio::ssl::context> serverContext(const std::string& host) = 0;
    virtual Upstreams& upstreams() = 0;
    /// Opens WebSockets through the routing proxy.
    virtual WebSocketConnector& webSockets() = 0;
    /// The bytes of unfinished WebSocket messages all bridges may hold together.
    virtual std::shared_ptr<WebSocketMessageBudget> webSocketMessageBudget() = 0;
    /// The stored device session, read once per request and handed down.
    virtual std::optional<DeviceSession> loadSession() const = 0;
    /// For the engine's own TLS connections to origins: system roots plus extra roots, ALPN
    /// "http/1.1", peer verification.
    virtual boost::asio::ssl::context& clientTLS() = 0;
    /// Where to connect for host:port once the connect-to overrides are applied.
    virtual std::pair<std::string, std::uint16_t> connectAddress(const std::string& host,
                                                                 std::uint16_t port) const = 0;
    virtual EngineStats& stats() = 0;
    /// The account all spooled request bodies of the engine share (thread-safe).
    virtual std::shared_ptr<SpoolBudget> spoolBudget() const = 0;
    /// A request went through the routing proxy: counts it and clears the notice.
    virtual void recordRouted() = 0;
    /// A routed request failed with `error`: records the notice for it.
    virtual void recordRouteFailure(const std::exception_ptr& error) = 0;
    virtual void note(const EngineNotice& notice) = 0;
    /// Starts one rules refresh unless one started this way is still running.
    virtual void startRulesRefresh() = 0;
    virtual bool refreshesRules() const = 0;
    virtual Clock::TimePoint now() const = 0;
};

} // namespace verdaquin
