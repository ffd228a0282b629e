#include "VerdaquinCore/InterceptEngine/InterceptEngine.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VerdaquinCore/Account/APIBase.hpp"
#include "VerdaquinCore/Account/TokenProvider.hpp"
#include "VerdaquinCore/Account/VerdaquinAuthError.hpp"
#include "VerdaquinCore/CertificateAuthority/CAConstraints.hpp"
#include "VerdaquinCore/HTTPClient/BackgroundTask.hpp"
#include "VerdaquinCore/HTTP/RequestBody.hpp"
#include "VerdaquinCore/HTTPClient/UpstreamTLSContext.hpp"
#include "VerdaquinCore/Support/AcceptLoop.hpp"
#include "VerdaquinCore/Support/Files.hpp"
#include "VerdaquinCore/Support/Log.hpp"
#include "VerdaquinCore/Support/Url.hpp"
#include "VerdaquinCore/Upstream/LiveUpstreams.hpp"
#include "VerdaquinCore/Upstream/LiveWebSocketConnector.hpp"

namespace verdaquin {

namespace asio = boost::asio;
using asio::ip::tcp;

std::shared_ptr<InterceptEngine> InterceptEngine::create(EngineConfiguration configuration,
                                                         std::shared_ptr<Upstreams> upstreams,
                                                         std::shared_ptr<WebSocketConnector> webSockets) {
    std::shared_ptr<InterceptEngine> engine(new InterceptEngine(std::move(configuration)));
    engine->build(std::move(upstreams), std::move(webSockets));
    return engine;
}

InterceptEngine::InterceptEngine(EngineConfiguration configuration)
    : configuration_(std::move(configuration))
    , webSocketBudget_(std::make_shared<WebSocketMessageBudget>(configuration_.limits.webSocketMessageBudget)) {}

// Routed and direct requests run with the sessions' idle limit; the rules store and the platform
// requests on the control session name shorter ones of their own.
HTTPSessionConfiguration InterceptEngine::upstreamSessionConfiguration() const {
    HTTPSessionConfiguration c;
    c.idleLimit = configuration_.upstreamIdleLimit;
    c.maxConnectionsPerHost = 16;
    c.connectTimeout = configuration_.upstreamConnectTimeout;
    c.extraCAFiles = configuration_.extraCAFiles;
    c.connectTo = configuration_.connectTo;
    return c;
}

void InterceptEngine::build(std::shared_ptr<Upstreams> upstreams, std::shared_ptr<WebSocketConnector> webSockets) {
    createDirectories(configuration_.stateDirectory, 0700);
    // A directory that already existed keeps its mode otherwise, and it holds the root's key and
    // the session: nobody else may list or open it.
    if (::chmod(configuration_.stateDirectory.c_str(), 0700) != 0)
        throw std::system_error(errno, std::generic_category(),
                                "cannot restrict " + configuration_.stateDirectory.string() + " to its owner");

    control_ = std::make_unique<EventLoopGroup>(1);
    control_->runOnEachAndWait([this](std::size_t) {
        controlSession_ = HTTPSession::create(control_->loop(0).get_executor(), upstreamSessionConfiguration());
    });

    rulesStore_ = std::make_unique<RulesStore>(
        configuration_.stateDirectory / "rules.json", appendingPath(configuration_.proxyBase, "_/rules"),
        configuration_.rulesSession ? configuration_.rulesSession : controlSession_);

    ca_ = std::make_unique<CertificateAuthority>(configuration_.stateDirectory,
                                                 CAConstraints::permittedSubtrees(*rulesStore_->current()),
                                                 configuration_.clock);
    ca_->setContextCacheLimit(configuration_.leafCacheHosts);

    sessionStore_ = std::make_shared<SessionStore>(configuration_.stateDirectory / "session.json");
    if (upstreams) {
        upstreams_ = std::move(upstreams);
    } else {
        auto tokens = std::make_shared<TokenProvider>(sessionStore_, controlSession_, configuration_.clock);
        upstreams_ = std::make_shared<LiveUpstreams>(configuration_.proxyBase, std::move(tokens));
    }
    if (webSockets) {
        webSockets_ = std::move(webSockets);
    } else {
        // A token provider of its own: refreshes coalesce within each transport.
        auto tokens = std::make_shared<TokenProvider>(sessionStore_, controlSession_, configuration_.clock);
        webSockets_ = std::make_shared<LiveWebSocketConnector>(configuration_.proxyBase, sessionStore_, std::move(tokens),
                                                               upstreamSessionConfiguration(),
                                                               configuration_.webSocketOpenTimeout);
    }

    clientTLS_ = sharedUpstreamTLSContext(configuration_.extraCAFiles);

    checkCertificateCoverage();
}

InterceptEngine::~InterceptEngine() {
    stop();
    if (control_) {
        control_->runOnEachAndWait([this](std::size_t i) {
            if (controlSession_) controlSession_->shutdown();
            // No handler runs on the control loop after this one ...
            control_->loop(i).stop();
        });
        // ... so what shares the control session (the rules store, the token provider) can let go
        // of it now. A session deregisters from its loop's context when destroyed: that must
        // happen while the context exists, not in member order after the loop is gone.
        rulesStore_.reset();
        upstreams_.reset();
        webSockets_.reset();
        controlSession_.reset();
        control_->shutdown();
    }
}

namespace {

// The budget of spooled request bodies for one run: as configured, or a quarter of the space
// free in the spool directory now.
std::shared_ptr<SpoolBudget> makeSpoolBudget(const EngineLimits& limits) {
    const std::filesystem::path directory =
        limits.bodySpoolDirectory.empty() ? RequestBodyBuilder::defaultDirectory() : limits.bodySpoolDirectory;
    std::uint64_t total = limits.spooledBodyBudget;
    if (total == 0) {
        total = SpoolBudget::quarterOfFreeSpace(directory);
        if (total == 0)
            log::engine().warn("no free space found in {}: request bodies over {} KiB will be refused",
                               directory.string(), limits.bodyMemory / 1024);
    }
    log::engine().info("request bodies over {} KiB wait in {}, up to {} MiB together", limits.bodyMemory / 1024,
                       directory.string(), total >> 20);
    return std::make_shared<SpoolBudget>(total);
}

// Hands an accepted socket to the context of the loop it was accepted onto, on that loop.
void launchOnItsLoop(const std::vector<LoopContext*>& contexts, tcp::socket socket,
                     void (LoopContext::*launch)(tcp::socket)) {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::reuse_address(true), ignored);
    socket.set_option(tcp::no_delay(true), ignored);
    auto executor = socket.get_executor();
    for (LoopContext* context : contexts) {
        if (context->executor() == executor) {
            asio::post(executor, [context, launch, s = std::make_shared<tcp::socket>(std::move(socket))]() mutable {
                (context->*launch)(std::move(*s));
            });
            return;
        }
    }
}

std::unique_ptr<tcp::acceptor> listenOn(asio::io_context& loop, const tcp::endpoint& endpoint,
                                        boost::system::error_code& ec) {
    auto acceptor = std::make_unique<tcp::acceptor>(loop);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec && endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return nullptr;
    return acceptor;
}

} // namespace

void InterceptEngine::openCaptureListeners(asio::io_context& loop, std::vector<std::unique_ptr<tcp::acceptor>>& acceptors,
                                           CaptureListenerPorts& ports) const {
    boost::system::error_code ec;
    auto ipv4 = listenOn(loop, tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ipv4) throw boost::system::system_error(ec, "cannot listen on 127.0.0.1 for captured connections");
    ports.ipv4 = ipv4->local_endpoint().port();
    acceptors.push_back(std::move(ipv4));
    if (auto ipv6 = listenOn(loop, tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec)) {
        ports.ipv6 = ipv6->local_endpoint().port();
        acceptors.push_back(std::move(ipv6));
    } else {
        log::engine().warn("no IPv6 loopback ({}): IPv6 connections are not captured", ec.message());
    }
}

ConnectionAdmission InterceptEngine::makeAdmission(const tcp::endpoint& listener, std::size_t maxConnections) const {
    ConnectionAdmission admission;
    if (!configuration_.allowOtherUsers) {
        admission.gate = std::make_shared<LocalUserGate>(::geteuid(), configuration_.servedUsers);
        admission.captureGate = std::make_shared<LocalUserGate>(::geteuid(), configuration_.servedUsers,
                                                                LocalUserGate::Refusal::relayedUntouched);
    }
    admission.ownListener = OwnListener(listener);
    admission.cap = std::make_shared<ClientConnectionCap>(maxConnections);
    admission.capturedDestination = configuration_.capturedDestination;
    admission.refusedLeaves = std::make_shared<RefusedLeaves>();
    return admission;
}

int InterceptEngine::start() {
    std::unique_lock<std::mutex> guard(lock_);
    if (acceptor_ || group_) throw InterceptEngineError(InterceptEngineError::Code::alreadyStarted);
    const std::size_t threads =
        configuration_.eventLoopThreads ? configuration_.eventLoopThreads : EventLoopGroup::defaultThreadCount();
    group_ = std::make_unique<EventLoopGroup>(threads);
    EventLoopGroup* group = group_.get();
    std::shared_ptr<SpoolBudget> spoolBudget = makeSpoolBudget(configuration_.limits);
    guard.unlock();

    // Bind on the first loop; the accept loop hands every connection to the next loop in turn.
    auto acceptor = std::make_unique<tcp::acceptor>(group->loop(0));
    const tcp::endpoint endpoint(asio::ip::make_address(configuration_.listenAddress), configuration_.listenPort);
    acceptor->open(endpoint.protocol());
    acceptor->set_option(asio::socket_base::reuse_address(true));
    acceptor->bind(endpoint); // a bind error leaves the group stored: stop() must run first
    acceptor->listen(256);
    const int port = acceptor->local_endpoint().port();

    std::vector<std::unique_ptr<tcp::acceptor>> captureAcceptors;
    CaptureListenerPorts capturePorts;
    if (configuration_.acceptsCaptured) openCaptureListeners(group->loop(0), captureAcceptors, capturePorts);

    // Each loop gets its own HTTP session, made on that loop, and its context; they share the
    // gates and the cap.
    std::vector<std::unique_ptr<LoopContext>> loops(group->size());
    const auto sessionConfiguration = upstreamSessionConfiguration();
    const std::size_t maxConnections = configuration_.limits.maxClientConnections
                                           ? configuration_.limits.maxClientConnections
                                           : ClientConnectionCap::fromOpenFileLimit();
    const ConnectionAdmission admission = makeAdmission(acceptor->local_endpoint(), maxConnections);
    const ConnectionTransports transports = makeTransports(std::move(spoolBudget));
    group->runOnEachAndWait([&](std::size_t i) {
        loops[i] = std::make_unique<LoopContext>(group->loop(i).get_executor(),
                                                 HTTPSession::create(group->loop(i).get_executor(), sessionConfiguration),
                                                 *this, transports, *this, configuration_.limits,
                                                 configuration_.faultInjection, admission);
    });

    guard.lock();
    loops_ = std::move(loops);
    acceptor_ = std::move(acceptor);
    captureAcceptors_ = std::move(captureAcceptors);
    capturePorts_ = capturePorts;
    // The acceptors and the contexts outlive the accept loops: stop() closes the acceptors on
    // loop 0 and destroys the contexts only after the loops have stopped.
    std::vector<LoopContext*> contexts;
    for (auto& l : loops_) contexts.push_back(l.get());
    auto nextLoop = [group] { return group->loop(group->nextIndex()).get_executor(); };
    startBackgroundTask(group->loop(0).get_executor(),
                        acceptConnections(*acceptor_, nextLoop,
                                          [contexts](tcp::socket socket) {
                                              launchOnItsLoop(contexts, std::move(socket), &LoopContext::launch);
                                          }),
                        "accept loop");
    for (auto& captureAcceptor : captureAcceptors_)
        startBackgroundTask(group->loop(0).get_executor(),
                            acceptConnections(*captureAcceptor, nextLoop,
                                              [contexts](tcp::socket socket) {
                                                  launchOnItsLoop(contexts, std::move(socket),
                                                                  &LoopContext::launchCaptured);
                                              }),
                            "captured-connection accept loop");
    guard.unlock();

    log::engine().info("engine listening on {}:{}", configuration_.listenAddress, port);
    log::engine().info("client connections: up to {} at once", maxConnections);
    if (capturePorts.ipv4)
        log::engine().info("captured connections taken on 127.0.0.1:{}{}", capturePorts.ipv4,
                           capturePorts.ipv6 ? " and [::1]:" + std::to_string(capturePorts.ipv6) : std::string());

    auto timer = std::make_shared<asio::steady_timer>(control_->loop(0));
    guard.lock();
    housekeeping_ = timer;
    guard.unlock();
    startBackgroundTask(control_->loop(0).get_executor(), housekeeping(weak_from_this(), timer), "housekeeping");
    return port;
}

void InterceptEngine::stop() {
    std::unique_lock<std::mutex> guard(lock_);
    auto timer = std::move(housekeeping_);
    auto acceptor = std::move(acceptor_);
    auto captureAcceptors = std::move(captureAcceptors_);
    captureAcceptors_.clear();
    capturePorts_ = {};
    auto group = std::move(group_);
    auto loops = std::move(loops_);
    guard.unlock();

    if (timer) {
        std::promise<void> cancelled;
        asio::post(control_->loop(0), [&] {
            timer->cancel();
            cancelled.set_value();
        });
        cancelled.get_future().wait();
    }
    if (!group) return;
    // No new connections, then every live one is asked to end; they get a short while to do so
    // (close their sockets, finish their frames) before the loops stop under them.
    group->runOnEachAndWait([&](std::size_t i) {
        if (i == 0) {
            boost::system::error_code ignored;
            if (acceptor) acceptor->close(ignored);
            for (auto& captureAcceptor : captureAcceptors) captureAcceptor->close(ignored);
        }
        if (i < loops.size() && loops[i]) loops[i]->cancelAll();
    });
    const auto deadline = std::chrono::steady_clock::now() + configuration_.stopGrace;
    for (;;) {
        std::atomic<std::size_t> live{0};
        group->runOnEachAndWait([&](std::size_t i) {
            if (i < loops.size() && loops[i]) live += loops[i]->liveConnections();
        });
        if (live == 0 || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A token refresh ending on the control loop resumes its waiting callers by posting to their
    // loops; once a barrier has run on the control loop, any such post has returned, and callers
    // still waiting left when their connections were cancelled.
    if (control_) control_->runOnEachAndWait([](std::size_t) {});
    // HTTP sessions and timers are released on their own loops: a session deregisters from its
    // loop's context when destroyed, and that context goes away with the group below.
    group->runOnEachAndWait([&](std::size_t i) {
        if (i < loops.size() && loops[i]) loops[i]->releaseLoopObjects();
    });
    group->shutdown();
    loops.clear();
    acceptor.reset();
    captureAcceptors.clear();
}

std::size_t InterceptEngine::beginDrain(std::function<void()> drained) {
    std::unique_lock<std::mutex> guard(lock_);
    if (!group_) return 0;
    EventLoopGroup* group = group_.get();
    std::vector<LoopContext*> contexts;
    for (auto& l : loops_) contexts.push_back(l.get());
    std::vector<tcp::acceptor*> acceptors;
    if (acceptor_) acceptors.push_back(acceptor_.get());
    for (auto& captureAcceptor : captureAcceptors_) acceptors.push_back(captureAcceptor.get());
    guard.unlock();

    // Every loop reports once it has no connection left; the last report is the engine's.
    struct Countdown {
        std::atomic<std::size_t> loops;
        std::function<void()> drained;
    };
    auto countdown = std::make_shared<Countdown>();
    countdown->loops = contexts.size();
    countdown->drained = std::move(drained);
    std::atomic<std::size_t> live{0};
    group->runOnEachAndWait([&](std::size_t i) {
        if (i == 0) {
            boost::system::error_code ignored;
            for (auto* acceptor : acceptors) acceptor->close(ignored);
        }
        if (i >= contexts.size() || !contexts[i]) return;
        live += contexts[i]->liveConnections();
        contexts[i]->beginDrain([countdown] {
            if (--countdown->loops == 0 && countdown->drained) countdown->drained();
        });
    });
    return live;
}

std::vector<std::string> InterceptEngine::openConnectionHosts() const {
    std::unique_lock<std::mutex> guard(lock_);
    if (!group_) return {};
    EventLoopGroup* group = group_.get();
    std::vector<LoopContext*> contexts;
    for (auto& l : loops_) contexts.push_back(l.get());
    guard.unlock();
    std::mutex collected;
    std::vector<std::string> hosts;
    group->runOnEachAndWait([&](std::size_t i) {
        if (i >= contexts.size() || !contexts[i]) return;
        auto mine = contexts[i]->liveHosts();
        std::lock_guard<std::mutex> hold(collected);
        hosts.insert(hosts.end(), mine.begin(), mine.end());
    });
    std::sort(hosts.begin(), hosts.end());
    return hosts;
}

CaptureListenerPorts InterceptEngine::captureListenerPorts() const {
    std::lock_guard<std::mutex> guard(lock_);
    return capturePorts_;
}

ConnectionTransports InterceptEngine::makeTransports(std::shared_ptr<SpoolBudget> spoolBudget) const {
    ConnectionTransports transports;
    transports.upstreams = upstreams_;
    transports.webSockets = webSockets_;
    transports.webSocketMessageBudget = webSocketBudget_;
    transports.clientTLS = clientTLS_;
    transports.spoolBudget = std::move(spoolBudget);
    transports.connectTo = configuration_.connectTo;
    return transports;
}

bool InterceptEngine::isRunning() const {
    std::lock_guard<std::mutex> guard(lock_);
    return acceptor_ != nullptr;
}

asio::awaitable<void> InterceptEngine::housekeeping(std::weak_ptr<InterceptEngine> weak,
                                                    std::shared_ptr<asio::steady_timer> timer) {
    std::chrono::milliseconds interval;
    {
        auto engine = weak.lock();
        if (!engine) co_return;
        interval = engine->configuration_.housekeepingInterval;
        if (engine->configuration_.refreshesRules) co_await engine->refreshRulesAsync();
    }
    for (;;) {
        {
            // stop() clears the handle; a stop that came before the timer was armed ends us here.
            auto engine = weak.lock();
            if (!engine) co_return;
            std::lock_guard<std::mutex> guard(engine->lock_);
            if (engine->housekeeping_ != timer) co_return;
        }
        timer->expires_after(interval);
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return; // cancelled by stop()
        auto engine = weak.lock();
        if (!engine || !engine->configuration_.refreshesRules) co_return;
        co_await engine->refreshRulesAsync();
    }
}

asio::awaitable<void> InterceptEngine::refreshRulesAsync() {
    co_await rulesStore_->refresh();
    checkCertificateCoverage();
}

void InterceptEngine::startRulesRefresh() {
    // A burst of 421 answers asks for one refresh, not one per answer.
    if (rulesRefreshPending_.exchange(true)) return;
    std::weak_ptr<InterceptEngine> weak = weak_from_this();
    asio::co_spawn(control_->loop(0), refreshRulesAsync(), [weak](std::exception_ptr) {
        if (auto engine = weak.lock()) engine->rulesRefreshPending_ = false;
    });
}

void InterceptEngine::refreshRules() {
    std::promise<void> done;
    asio::co_spawn(control_->loop(0), refreshRulesAsync(), [&done](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
}

std::vector<std::string> InterceptEngine::uncoveredHosts() const {
    std::lock_guard<std::mutex> guard(lock_);
    return uncoveredSubtrees_;
}

bool InterceptEngine::certificateUpdateAvailable() const {
    std::lock_guard<std::mutex> guard(lock_);
    return !uncoveredSubtrees_.empty();
}

std::shared_ptr<asio::ssl::context> InterceptEngine::serverContext(const std::string& host) {
    return ca_->serverContext(host);
}

std::optional<DeviceSession> InterceptEngine::loadSession() const { return sessionStore_->load(); }

bool InterceptEngine::shouldIntercept(std::string_view host) const {
    return rulesStore_->covers(host) && ca_->permits(host);
}

InterceptDecision InterceptEngine::decision(std::string_view host, std::string_view path,
                                            std::string_view method) const {
    if (!shouldIntercept(host)) return InterceptDecision::splice;
    const std::string_view cut = path.substr(0, path.find('?'));
    return rulesStore_->decide(host, cut, method) == RuleDecision::route ? InterceptDecision::route
                                                                         : InterceptDecision::direct;
}

void InterceptEngine::checkCertificateCoverage() {
    const auto missing = ca_->missing(rulesStore_->current()->permittedDNSSubtrees());
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (missing == uncoveredSubtrees_) return;
        uncoveredSubtrees_ = missing;
    }
    if (!missing.empty()) {
        std::string joined;
        for (const auto& s : missing) joined += (joined.empty() ? "" : ", ") + s;
        log::engine().info("certificate update available; not intercepting until updated: {}", joined);
    } else {
        log::engine().info("certificate covers every host in the rules");
    }
}

void InterceptEngine::recordRouted() {
    stats_.recordRouted();
    std::lock_guard<std::mutex> guard(lock_);
    notices_.routed();
}

void InterceptEngine::recordRouteFailure(const std::exception_ptr& error) {
    const bool signedIn = sessionStore_->load().has_value();
    const auto now = configuration_.clock->now();
    const EngineNotice notice = EngineNoticeBoard::notice(error, signedIn, now);
    std::lock_guard<std::mutex> guard(lock_);
    notices_.note(notice, now);
}

void InterceptEngine::note(const EngineNotice& notice) {
    const auto now = configuration_.clock->now();
    std::lock_guard<std::mutex> guard(lock_);
    notices_.note(notice, now);
}

std::optional<std::string> InterceptEngine::caCertificatePEM() const {
    try {
        return ca_->certificatePEM();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> InterceptEngine::caFingerprint() const { return ca_->fingerprint(); }

void InterceptEngine::setSession(const DeviceSession& session) {
    if (!APIBase::validate(session.apiBase)) throw VerdaquinAuthError::invalidAPIBase();
    sessionStore_->save(session);
    std::lock_guard<std::mutex> guard(lock_);
    notices_.sessionSaved();
}

void InterceptEngine::clearSession() { sessionStore_->clear(); }

void InterceptEngine::widenCertificate() {
    if (ca_->ensurePermits(CAConstraints::permittedSubtrees(*rulesStore_->current())))
        log::engine().info("root certificate widened at the person's request");
    checkCertificateCoverage();
}

EngineStatus InterceptEngine::status() const {
    EngineStatus status;
    status.signedIn = sessionStore_->load().has_value();
    status.routedRequests = stats_.routed();
    status.updatedAt = configuration_.clock->now();
    std::lock_guard<std::mutex> guard(lock_);
    status.running = acceptor_ != nullptr;
    status.notice = notices_.current(status.updatedAt);
    status.certificateUpdateAvailable = !uncoveredSubtrees_.empty();
    return status;
}

} // namespace verdaquin
