#pragma once
// InterceptEngine: the local CONNECT proxy. It owns the rules store, the root certificate
// authority, the upstream transport, the counters and the listener with its event loops; decides
// per host whether to splice or intercept and per request whether to route or go direct.
//
// Threads: start(), stop(), refreshRules() and the getters may be called from any thread that is
// not one of the engine's own loops. Connections run on the event-loop group; work not tied to a
// connection (rules refresh, housekeeping) runs on a control loop that lives as long as the engine.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "VerdaquinCore/Account/SessionStore.hpp"
#include "VerdaquinCore/CertificateAuthority/CertificateAuthority.hpp"
#include "VerdaquinCore/HTTPClient/HTTPSession.hpp"
#include "VerdaquinCore/InterceptEngine/EngineStats.hpp"
#include "VerdaquinCore/InterceptEngine/EventLoopGroup.hpp"
#include "VerdaquinCore/Messaging/EngineNoticeBoard.hpp"
#include "VerdaquinCore/Messaging/EngineStatus.hpp"
#include "VerdaquinCore/Messaging/ProviderEngine.hpp"
#include "VerdaquinCore/Rules/RulesStore.hpp"
#include "VerdaquinCore/Support/Clock.hpp"
#include "VerdaquinCore/Upstream/Upstreams.hpp"

namespace verdaquin {

class ClientChannel;
struct ParsedRequest;

struct EngineConfiguration {
    EngineConfiguration(std::filesystem::path stateDirectory, std::string proxyBase)
        : stateDirectory(std::move(stateDirectory))
        , proxyBase(std::move(proxyBase)) {}

    /// Holds the cached rules, the session file and the root authority's files.
    std::filesystem::path stateDirectory;
    /// Base URL of the routing proxy; the rules endpoint and the upstream transport derive from it.
    std::string proxyBase;
    /// Whether housekeeping fetches the rules from the routing proxy.
    bool refreshesRules = true;
    /// The client the rules store fetches with; the engine's control-loop session when absent.
    std::shared_ptr<HTTPSession> rulesSession;

    // Beyond the described four members, for the Linux host and for tests; their defaults
    // change nothing.
    /// Listening address and port (0: the system picks one).
    std::string listenAddress = "127.0.0.1";
    std::uint16_t listenPort = 0;
    /// Extra trusted roots (PEM files) for every upstream TLS connection, besides the system's.
    std::vector<std::string> extraCAFiles;
    /// Connect to ADDR:PORT whenever HOST:PORT is meant (every upstream and origin connection).
    std::vector<ConnectTo> connectTo;
    /// How long a routed or direct request may go without moving a byte before it fails. Long:
    /// a model's non-streamed answer may take minutes to begin, and giving up early would have
    /// the client (and its SDK's retries) run the paid request again.
    std::chrono::milliseconds upstreamRequestTimeout{std::chrono::minutes(10)};
    /// How long opening a connection to the routing proxy or an origin may take.
    std::chrono::milliseconds upstreamConnectTimeout{std::chrono::seconds(30)};
    /// Hosts whose TLS server contexts (leaf and key) are kept; the least recently used go first.
    std::size_t leafCacheHosts = 4096;
    /// Connect time-out of splices and direct WebSocket tunnels.
    std::chrono::milliseconds originConnectTimeout{std::chrono::seconds(15)};
    /// Period of the housekeeping task.
    std::chrono::milliseconds housekeepingInterval{std::chrono::hours(1)};
    /// Event-loop threads; 0: the machine's cores clamped to 2..4.
    std::size_t eventLoopThreads = 0;
    /// Intercepted request bodies larger than this wait in an unlinked temporary file instead of
    /// memory until their request is done.
    std::size_t bodySpoolThreshold = RequestBodyBuilder::defaultMemoryLimit;
    /// Where those files go; empty: $TMPDIR, or /tmp without it.
    std::filesystem::path bodySpoolDirectory;
    std::shared_ptr<const Clock> clock = Clock::system();
};

enum class InterceptDecision { splice, direct, route };

class InterceptEngineError : public std::runtime_error {
public:
    enum class Code { alreadyStarted };
    explicit InterceptEngineError(Code code) : std::runtime_error("engine already started"), code_(code) {}
    Code code() const { return code_; }

private:
    Code code_;
};

class InterceptEngine : public ProviderEngine, public std::enable_shared_from_this<InterceptEngine> {
public:
    /// Builds the engine: state directory (0700), rules store, certificate authority, upstream
    /// transport, client TLS context, then the certificate coverage check. Throws the error of
    /// the step that failed. `upstreams` replaces the live transport when given.
    static std::shared_ptr<InterceptEngine> create(EngineConfiguration configuration,
                                                   std::shared_ptr<Upstreams> upstreams = nullptr);
    ~InterceptEngine() override;
    InterceptEngine(const InterceptEngine&) = delete;
    InterceptEngine& operator=(const InterceptEngine&) = delete;

    /// Starts the event loops and the listener; returns the listening port. Throws
    /// InterceptEngineError(alreadyStarted) or the bind error (then stop() must run before
    /// another start()).
    int start();
    /// Stops housekeeping, closes the listener and shuts the loops down; open connections end.
    /// Safe on an engine never started or already stopped.
    void stop();
    bool isRunning() const override;

    /// Refreshes the rules, then re-checks certificate coverage. Never throws.
    boost::asio::awaitable<void> refreshRulesAsync();
    /// The same, waiting on the calling thread (not an engine loop).
    void refreshRules() override;
    /// Starts a refresh on the control loop without waiting for it, unless one started this way
    /// is still running.
    void startRulesRefresh();

    // Control operations driven by the app's messages.
    std::optional<std::string> caCertificatePEM() const override;
    std::optional<std::string> caFingerprint() const override;
    void setSession(const DeviceSession& session) override;
    void clearSession() override;
    void widenCertificate() override;

    std::vector<std::string> uncoveredHosts() const;
    bool certificateUpdateAvailable() const;

    /// The rules cover the host and the root permits it. The host is used as passed.
    bool shouldIntercept(std::string_view host) const;
    /// The handling of one request on an intercepted connection (the path's query is ignored).
    InterceptDecision decision(std::string_view host, std::string_view path, std::string_view method) const;

    /// Serves one complete request of an intercepted connection: sends it upstream, writes the
    /// whole response to the channel while the upstream body arrives, and answers whether the
    /// connection stays open. Never throws.
    boost::asio::awaitable<bool> dispatch(ParsedRequest request, std::string host, ClientChannel& channel);

    /// A request went through the routing proxy: counts it and clears the notice.
    void recordRouted();
    /// A routed request failed with `error`: records the notice for it.
    void recordRouteFailure(const std::exception_ptr& error);
    /// Records a notice at the current time (under the engine's lock).
    void note(const EngineNotice& notice);
    /// The status record, made now.
    EngineStatus status() const override;

    /// Compares the rules' DNS subtrees with what the root permits and logs a change.
    void checkCertificateCoverage();

    const EngineConfiguration& configuration() const { return configuration_; }
    RulesStore& rulesStore() { return *rulesStore_; }
    CertificateAuthority& ca() { return *ca_; }
    EngineStats& stats() { return stats_; }
    Upstreams& upstreams() { return *upstreams_; }
    SessionStore& sessionStore() { return *sessionStore_; }
    /// TLS client context for the engine's own origin connections: system roots plus the extra
    /// roots, peer and name verification, ALPN "http/1.1".
    boost::asio::ssl::context& clientTLS() { return *clientTLS_; }
    /// Where to connect for host:port once the connect-to overrides are applied.
    std::pair<std::string, std::uint16_t> connectAddress(const std::string& host, std::uint16_t port) const;
    /// The HTTP session of the calling engine loop (the control session elsewhere).
    std::shared_ptr<HTTPSession> sessionForCurrentLoop() const;

private:
    explicit InterceptEngine(EngineConfiguration configuration);
    void build(std::shared_ptr<Upstreams> upstreams);
    HTTPSessionConfiguration upstreamSessionConfiguration() const;
    static boost::asio::awaitable<void> acceptLoop(InterceptEngine* engine, boost::asio::ip::tcp::acceptor* acceptor,
                                                   EventLoopGroup* group);
    static boost::asio::awaitable<void> housekeeping(std::weak_ptr<InterceptEngine> weak,
                                                     std::shared_ptr<boost::asio::steady_timer> timer);

    EngineConfiguration configuration_;
    std::unique_ptr<RulesStore> rulesStore_;
    std::unique_ptr<CertificateAuthority> ca_;
    std::shared_ptr<Upstreams> upstreams_;
    std::shared_ptr<SessionStore> sessionStore_;
    EngineStats stats_;

    // Lives as long as the engine: rules and token refreshes, control work.
    std::unique_ptr<EventLoopGroup> control_;
    std::shared_ptr<HTTPSession> controlSession_;

    mutable std::mutex lock_; // guards the members below
    std::unique_ptr<EventLoopGroup> group_;
    std::vector<std::shared_ptr<HTTPSession>> loopSessions_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::shared_ptr<boost::asio::steady_timer> housekeeping_;
    EngineNoticeBoard notices_;
    std::vector<std::string> uncoveredSubtrees_;

    std::unique_ptr<boost::asio::ssl::context> clientTLS_;
    std::atomic<bool> rulesRefreshPending_{false};
};

} // namespace verdaquin
