#pragma once
// InterceptEngine: the local CONNECT proxy, assembled. It builds and owns the rules store, the
// root certificate authority, the upstream transport, the session store, the counters and
// notices; starts and stops the event-loop group with one LoopContext per loop and the listener;
// runs housekeeping; and answers the control operations. Connections never see the engine: they
// get their loop's LoopContext and, through it, the ConnectionPolicy and ConnectionTelemetry it
// implements and the ConnectionTransports it hands out.
//
// Threads: start(), stop(), refreshRules() and the control operations may be called from any
// thread that is not one of the engine's own loops. Connections run on the event-loop group; work
// not tied to a connection (rules and token refreshes, housekeeping) runs on a control loop that
// lives as long as the engine.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "VerdaquinCore/Account/SessionStore.hpp"
#include "VerdaquinCore/CertificateAuthority/CertificateAuthority.hpp"
#include "VerdaquinCore/HTTPClient/HTTPSession.hpp"
#include "VerdaquinCore/InterceptEngine/ConnectionPolicy.hpp"
#include "VerdaquinCore/InterceptEngine/ConnectionTelemetry.hpp"
#include "VerdaquinCore/InterceptEngine/ConnectionTransports.hpp"
#include "VerdaquinCore/InterceptEngine/EngineStats.hpp"
#include "VerdaquinCore/InterceptEngine/EventLoopGroup.hpp"
#include "VerdaquinCore/InterceptEngine/InterceptDecision.hpp"
#include "VerdaquinCore/InterceptEngine/LoopContext.hpp"
#include "VerdaquinCore/Messaging/EngineNoticeBoard.hpp"
#include "VerdaquinCore/Messaging/EngineStatus.hpp"
#include "VerdaquinCore/Messaging/ProviderEngine.hpp"
#include "VerdaquinCore/Rules/RulesStore.hpp"
#include "VerdaquinCore/Support/Clock.hpp"
#include "VerdaquinCore/Upstream/Upstreams.hpp"

namespace verdaquin {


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
    /// How long each phase that waits on a peer may take, TCP keep-alive, request-body memory.
    EngineLimits limits;
    /// How long a routed or direct request may go without moving a byte before it fails (the
    /// default of every request of the engine's sessions; rules and platform requests set their
    /// own, shorter ones).
    std::chrono::milliseconds upstreamIdleLimit{kUpstreamIdleLimit};
    /// How long opening a connection to the routing proxy or an origin may take.
    std::chrono::milliseconds upstreamConnectTimeout{std::chrono::seconds(30)};
    /// How long opening a WebSocket through the routing proxy may take before the upgrade fails
    /// open to the origin.
    std::chrono::milliseconds webSocketOpenTimeout{std::chrono::seconds(15)};
    /// Hosts whose TLS server contexts (leaf and key) are kept; the least recently used go first.
    std::size_t leafCacheHosts = 4096;
    /// Period of the housekeeping task.
    std::chrono::milliseconds housekeepingInterval{std::chrono::hours(1)};
    /// How long stop() waits for cancelled connections to end before it stops the loops anyway.
    std::chrono::milliseconds stopGrace{std::chrono::milliseconds(500)};
    /// How long a graceful stop (beginDrain()) lets requests and streams in flight finish before
    /// what is left is cut. Long enough for a model's streamed answer to end.
    std::chrono::milliseconds drainLimit{std::chrono::seconds(30)};
    /// For tests: called with each phase a connection enters; an exception it throws escapes
    /// that connection.
    std::function<void(std::string_view phase)> faultInjection;
    /// Serve connections whose client belongs to another local user too. Off: only this
    /// process's user (and root) are served, since routed requests carry this device's token.
    bool allowOtherUsers = false;
    /// Users served besides this process's own and root: the account a root daemon works for
    /// (the one that started it with sudo). A handful of uids.
    std::vector<uid_t> servedUsers;
    /// Also take the connections transparent capture redirects: listeners on 127.0.0.1 and ::1
    /// (ports the system picks; see InterceptEngine::captureListenerPorts) serving each
    /// connection by its original destination and client hello.
    bool acceptsCaptured = false;
    /// For tests: the original destination of a captured connection, in place of the kernel's
    /// record of the redirect.
    CapturedDestinationOf capturedDestination;
    /// Event-loop threads; 0: the machine's cores clamped to 2..4.
    std::size_t eventLoopThreads = 0;
    std::shared_ptr<const Clock> clock = Clock::system();
};


/// The loopback ports captured connections are redirected to; 0: no such listener (no IPv6
/// loopback, or capture not asked for).
struct CaptureListenerPorts {
    std::uint16_t ipv4 = 0;
    std::uint16_t ipv6 = 0;
};

class InterceptEngineError : public std::runtime_error {
public:
    enum class Code { alreadyStarted };
    explicit InterceptEngineError(Code code) : std::runtime_error("engine already started"), code_(code) {}
    Code code() const { return code_; }

private:
    Code code_;
};

class InterceptEngine : public ProviderEngine,
                        public ConnectionPolicy,
                        public ConnectionTelemetry,
                        public std::enable_shared_from_this<InterceptEngine> {
public:
    /// Builds the engine: state directory (0700), rules store, certificate authority, upstream
    /// transport, client TLS context, then the certificate coverage check. Throws the error of
    /// the step that failed. `upstreams` and `webSockets` replace the live transports when given.
    static std::shared_ptr<InterceptEngine> create(EngineConfiguration configuration,
                                                   std::shared_ptr<Upstreams> upstreams = nullptr,
                                                   std::shared_ptr<WebSocketConnector> webSockets = nullptr);
    ~InterceptEngine() override;
    InterceptEngine(const InterceptEngine&) = delete;
    InterceptEngine& operator=(const InterceptEngine&) = delete;

    /// Starts the event loops and the listener; returns the listening port. Throws
    /// InterceptEngineError(alreadyStarted) or the bind error (then stop() must run before
    /// another start()).
    int start();
    /// Stops housekeeping, closes the listener, cancels every connection, waits up to
    /// `stopGrace` for them to end, then shuts the loops down. Safe on an engine never started or
    /// already stopped.
    void stop();
    /// Begins a graceful stop: closes the listeners, closes connections idle between requests
    /// and lets those serving a request end after its answer (see LoopContext::beginDrain for
    /// splices and WebSocket sessions). Answers how many connections are still open; `drained`
    /// runs on an engine loop once none is left, possibly before this returns. stop() then ends
    /// whatever remains. Does nothing (and answers 0) on an engine not running. Call from the
    /// thread that calls start() and stop(), at most once per start.
    std::size_t beginDrain(std::function<void()> drained);
    /// The host of each connection still open, sorted (for the line naming what a stop cut).
    std::vector<std::string> openConnectionHosts() const;
    bool isRunning() const override;
    /// Where the capture rules should redirect connections while the engine runs (all 0 when it
    /// does not, or was not built to accept captured connections).
    CaptureListenerPorts captureListenerPorts() const;

    /// Refreshes the rules, then re-checks certificate coverage. Never throws.
    boost::asio::awaitable<void> refreshRulesAsync();
    /// The same, waiting on the calling thread (not an engine loop).
    void refreshRules() override;

    // Control operations driven by the app's messages.
    std::optional<std::string> caCertificatePEM() const override;
    std::optional<std::string> caFingerprint() const override;
    void setSession(const DeviceSession& session) override;
    void clearSession() override;
    void widenCertificate() override;

    std::vector<std::string> uncoveredHosts() const;
    bool certificateUpdateAvailable() const;
    /// The status record, made now.
    EngineStatus status() const override;
    /// Compares the rules' DNS subtrees with what the root permits and logs a change.
    void checkCertificateCoverage();

    // What connections ask (ConnectionPolicy); shouldIntercept is also what the transparent
    // provider asks before it claims a flow.
    bool shouldIntercept(std::string_view host) const override;
    InterceptDecision decision(std::string_view host, std::string_view path, std::string_view method) const override;
    std::shared_ptr<boost::asio::ssl::context> serverContext(const std::string& host) override;
    std::optional<DeviceSession> loadSession() const override;
    void startRulesRefresh() override;
    bool refreshesRules() const override { return configuration_.refreshesRules; }

    // What connections report (ConnectionTelemetry).
    EngineStats& stats() override { return stats_; }
    void recordRouted() override;
    void recordRouteFailure(const std::exception_ptr& error) override;
    void note(const EngineNotice& notice) override;
    Clock::TimePoint now() const override { return configuration_.clock->now(); }

private:
    explicit InterceptEngine(EngineConfiguration configuration);
    void build(std::shared_ptr<Upstreams> upstreams, std::shared_ptr<WebSocketConnector> webSockets);
    HTTPSessionConfiguration upstreamSessionConfiguration() const;
    /// The ways out every loop's connections share, for one run (its spool budget is made at start).
    ConnectionTransports makeTransports(std::shared_ptr<SpoolBudget> spoolBudget) const;
    /// Who gets in, for every loop's context: the user gates, the engine's own listener, the cap.
    ConnectionAdmission makeAdmission(const boost::asio::ip::tcp::endpoint& listener, std::size_t maxConnections) const;
    /// Opens the capture listeners on `loop`: IPv4 or a throw, IPv6 when it can.
    void openCaptureListeners(boost::asio::io_context& loop,
                              std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>>& acceptors,
                              CaptureListenerPorts& ports) const;
    static boost::asio::awaitable<void> housekeeping(std::weak_ptr<InterceptEngine> weak,
                                                     std::shared_ptr<boost::asio::steady_timer> timer);

    EngineConfiguration configuration_;
    std::unique_ptr<RulesStore> rulesStore_;
    std::unique_ptr<CertificateAuthority> ca_;
    std::shared_ptr<Upstreams> upstreams_;
    std::shared_ptr<WebSocketConnector> webSockets_;
    std::shared_ptr<WebSocketMessageBudget> webSocketBudget_;
    std::shared_ptr<SessionStore> sessionStore_;
    EngineStats stats_;

    // Lives as long as the engine: rules and token refreshes, control work.
    std::unique_ptr<EventLoopGroup> control_;
    std::shared_ptr<HTTPSession> controlSession_;

    mutable std::mutex lock_; // guards the members below
    std::unique_ptr<EventLoopGroup> group_;
    /// One per loop of `group_`, same index.
    std::vector<std::unique_ptr<LoopContext>> loops_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    /// The capture listeners (IPv4, then IPv6 when there is a loopback for it).
    std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> captureAcceptors_;
    CaptureListenerPorts capturePorts_;
    std::shared_ptr<boost::asio::steady_timer> housekeeping_;
    EngineNoticeBoard notices_;
    std::vector<std::string> uncoveredSubtrees_;

    std::shared_ptr<boost::asio::ssl::context> clientTLS_;
    std::atomic<bool> rulesRefreshPending_{false};
};

} // namespace verdaquin
