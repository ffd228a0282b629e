#pragma once
// What the engine decides for its connections: whether a host is intercepted, how one request is
// handled, the host's server context, the stored session a routed request carries, and the rules
// refresh a refused route asks for. The engine implements it over its rules, root authority and
// session store; connection handlers reach it through their loop's LoopContext. Every member may
// be called from any engine loop at once.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "VerdaquinCore/Account/DeviceSession.hpp"
#include "VerdaquinCore/InterceptEngine/InterceptDecision.hpp"

namespace verdaquin {

class ConnectionPolicy {
public:
    virtual ~ConnectionPolicy() = default;

    /// The rules cover the host and the root permits it.
    virtual bool shouldIntercept(std::string_view host) const = 0;
    /// The handling of one request on an intercepted connection (the path's query is ignored).
    virtual InterceptDecision decision(std::string_view host, std::string_view path,
                                       std::string_view method) const = 0;
    /// The TLS server context with the host's leaf; throws when none can be made.
    virtual std::shared_ptr<boost::asio::ssl::context> serverContext(const std::string& host) = 0;
    /// The stored device session, read once per request and handed down.
    virtual std::optional<DeviceSession> loadSession() const = 0;
    /// Whether a routing proxy's 421 starts a rules refresh.
    virtual bool refreshesRules() const = 0;
    /// Starts one rules refresh unless one started this way is still running.
    virtual void startRulesRefresh() = 0;
};

} // namespace verdaquin
