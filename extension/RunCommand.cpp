// `verdaquin run`: the host. Builds the engine from the built-in endpoints and the command line,
// starts it, tells the user how to use it, and stops it on SIGINT/SIGTERM. Explicit-proxy mode
// serves clients configured to use the proxy; transparent mode (--transparent, root) also has
// nftables redirect outbound TCP to port 443 to the engine's capture listeners, where each
// connection is served by its original destination and client hello.

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <functional>
#include <future>
#include <malloc.h>
#include <iostream>
#include <mutex>
#include <cstring>
#include <variant>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "VerdaquinCore/Account/Endpoints.hpp"
#include "VerdaquinCore/InterceptEngine/InterceptEngine.hpp"
#include "VerdaquinCore/InterceptEngine/LocalUserGate.hpp"
#include "VerdaquinCore/HTTPClient/ErrorDescription.hpp"
#include "VerdaquinCore/Support/Files.hpp"
#include "VerdaquinCore/Support/Log.hpp"
#include "VerdaquinCore/Support/OutboundSocket.hpp"
#include "VerdaquinCore/Support/Url.hpp"
#include "VerdaquinCore/Support/Json.hpp"
#include "extension/CABundle.hpp"
#include "extension/ClientEnvironment.hpp"
#include "extension/Commands.hpp"
#include "extension/AccountPublication.hpp"
#include "VerdaquinCore/Capture/CaptureScope.hpp"
#include "extension/ControlSocket.hpp"
#include "extension/GracefulStop.hpp"
#include "extension/HostFiles.hpp"
#include "extension/RootCertificateInfo.hpp"
#include "extension/RunInfo.hpp"
#include "VerdaquinCore/Capture/NftablesCapture.hpp"
#include "extension/QuicClosing.hpp"

namespace verdaquin {

std::string defaultStateDirectory() {
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg) return std::string(xdg) + "/verdaquin";
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/state/verdaquin";
    return ".verdaquin-state";
}

void addRunOptions(CLI::App& command, RunOptions& options) {
    command.add_option("--state-dir", options.stateDir,
                       "Directory for the root certificate, cached rules and session (default: " +
                           defaultStateDirectory() + ")");
    command.add_option("--listen", options.listen, "Address and port to listen on (port 0 picks a free one)")
        ->capture_default_str();
    command.add_option("--proxy-base", options.proxyBase, "Base URL of the routing proxy (default: built in)");
    command.add_flag("--no-rules-refresh", options.noRulesRefresh, "Never fetch rules from the routing proxy");
    command.add_option("--ca-file", options.caFiles,
                       "PEM file of extra trusted roots for upstream TLS, besides the system's (repeatable)")
        ->check(CLI::ExistingFile);
    command.add_option("--connect-to", options.connectTo,
                       "HOST:PORT:ADDR:PORT: connect to ADDR:PORT whenever HOST:PORT is meant (repeatable)");
    command.add_option("--threads", options.threads, "Event-loop threads serving connections (default: one per core, 2 to 4)")
        ->check(CLI::Range(1, 64));
    command.add_option("--upstream-idle-timeout", options.upstreamIdleLimitSeconds,
                       "Seconds an upstream request may go without receiving a byte before it fails")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    command.add_option("--leaf-cache", options.leafCacheHosts,
                       "Hosts whose certificates are kept ready (least recently used go first)")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    command.add_option("--idle-timeout", options.idleSeconds,
                       "Seconds a client connection may stay idle between requests before it is closed")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    command.add_flag("--allow-other-users", options.allowOtherUsers,
                     "Serve connections from every local user, not only this one (shared set-ups; routed "
                     "requests carry this device's sign-in)");
    command.add_flag("--verbose,-v", options.verbose, "Log debug lines too");
    command.add_flag("--quiet,-q", options.quiet, "No access log (the line per request and per splice)");
    command.add_flag("--transparent", options.transparent,
                     "Also capture outbound TCP connections to port 443 (nftables; needs root), so clients need no "
                     "proxy setting: those of the account that ran sudo, or whom --capture-user and "
                     "--capture-cgroup name");
    command.add_option("--capture-user", options.captureUsers,
                       "With --transparent: capture only this account's connections and serve it (a name or user "
                       "id; repeatable; default: the account that ran sudo)");
    command.add_option("--capture-cgroup", options.captureCgroup,
                       "With --transparent: capture only connections of processes in this cgroup v2 (below "
                       "/sys/fs/cgroup, such as user.slice/user-1000.slice); its owner is served unless "
                       "--capture-user says whom");
    command.add_option("--control-socket", options.controlSocket,
                       "Unix socket the verdaquin commands talk to (default: control.sock in the state directory; "
                       "/run/verdaquin/NAME/control.sock, opened to NAME, when capturing as root for one account)");
    // For tests: how long a control client may take to send its message. No group: hidden.
    command.add_option("--control-timeout-ms", options.controlTimeoutMs)->group("")->check(CLI::PositiveNumber);
    command.add_option("--upstream-idle-timeout-ms", options.upstreamIdleLimitMs)->group("")->check(CLI::PositiveNumber);
    command.add_option("--trim-interval-ms", options.trimIntervalMs)->group("")->check(CLI::PositiveNumber);
    command.add_option("--connect-head-timeout-ms", options.connectHeadMs)->group("")->check(CLI::PositiveNumber);
    command.add_option("--tls-handshake-timeout-ms", options.tlsHandshakeMs)->group("")->check(CLI::PositiveNumber);
    command.add_option("--request-head-timeout-ms", options.requestHeadMs)->group("")->check(CLI::PositiveNumber);
    command.add_option("--idle-timeout-ms", options.idleMs)->group("")->check(CLI::PositiveNumber);
    command.add_option("--websocket-open-timeout-ms", options.webSocketOpenMs)->group("")->check(CLI::PositiveNumber);
    command.add_option("--tcp-keepalive", options.tcpKeepAlive)->group("");
    command.add_flag("--capture-table-without-owner", options.captureWithoutOwner)->group("");
    command.add_option("--max-connections", options.maxConnections,
                       "Client connections served at once; more get 503 (default: from the open-file limit)");
    command.add_option("--spool-budget-mib", options.spoolBudgetMiB,
                       "MiB of disk all large request bodies may take together (default: a quarter of the free space)");
    command.add_option("--websocket-budget-mib", options.webSocketBudgetMiB,
                       "MiB of unfinished WebSocket messages all connections may hold together")
        ->capture_default_str()->check(CLI::PositiveNumber);
    command.add_option("--body-stall-timeout", options.bodyStallSeconds,
                       "Seconds a request body may go without a byte before the request gets 408")
        ->capture_default_str()->check(CLI::PositiveNumber);
    command.add_option("--write-stall-timeout", options.writeStallSeconds,
                       "Seconds a client may stop reading an answer before its connection is closed")
        ->capture_default_str()->check(CLI::PositiveNumber);
    command.add_option("--body-stall-timeout-ms", options.bodyStallMs)->group("")->check(CLI::PositiveNumber);
    command.add_option("--write-stall-timeout-ms", options.writeStallMs)->group("")->check(CLI::PositiveNumber);
    command.add_option("--websocket-ping-timeout-ms", options.webSocketPingMs)->group("")->check(CLI::PositiveNumber);
    command.add_option("--spool-budget-bytes", options.spoolBudgetBytes)->group("")->check(CLI::PositiveNumber);
    command.add_option("--websocket-budget-bytes", options.webSocketBudgetBytes)->group("")->check(CLI::PositiveNumber);
    command.add_option("--origin-connect-timeout-ms", options.originConnectMs)->group("")->check(CLI::PositiveNumber);
    command.add_option("--body-memory-bytes", options.bodyMemoryBytes)->group("")->check(CLI::PositiveNumber);
    command.add_option("--close-quic", options.closeQuic,
                       "With --transparent: how QUIC (UDP 443) to covered hosts is closed so their clients use "
                       "TCP: reject answers at once, so browsers switch sooner than with drop; off leaves UDP alone")
        ->capture_default_str()
        ->check(CLI::IsMember({QuicClosing::drop, QuicClosing::reject, QuicClosing::off}));
    command.add_option("--quic-queue-num", options.quicQueueNumber)->group("");
    command.add_option("--drain-timeout", options.drainSeconds,
                       "Seconds a stop (SIGINT/SIGTERM) lets requests and streams in flight finish before cutting "
                       "them; a second signal stops at once")
        ->capture_default_str()->check(CLI::NonNegativeNumber);
    command.add_option("--drain-timeout-ms", options.drainMs)->group("")->check(CLI::PositiveNumber);
}

namespace {
bool parseListen(const std::string& text, std::string& address, std::uint16_t& port) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    address = text.substr(0, colon);
    if (address.size() > 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
    const std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long value = std::stoul(digits);
    if (value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    boost::system::error_code ec;
    boost::asio::ip::make_address(address, ec);
    return !ec;
}
// Why the listener could not be had at `address`:`port`, in words with what to do, or nothing
// when a socket binds there now. Checked before the engine is built, so the person reads about
// the address rather than about the library that failed to bind it.
std::optional<std::string> listenProblem(const std::string& address, std::uint16_t port) {
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(address, ec);
    if (ec) return std::nullopt;
    const std::string where = (ip.is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(port);
    const int fd = ::socket(ip.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int result = 0;
    if (ip.is_v6()) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(port);
        const auto bytes = ip.to_v6().to_bytes();
        std::memcpy(&sa.sin6_addr, bytes.data(), bytes.size());
        result = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(ip.to_v4().to_uint());
        result = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    const int error = errno;
    ::close(fd);
    if (result == 0) return std::nullopt;
    switch (error) {
    case EADDRINUSE:
        return "cannot listen on " + where +
               ": another program already listens there (perhaps another `verdaquin run`; "
               "`verdaquin status` tells). Stop it, or pick another port: verdaquin run --listen " +
               (ip.is_v6() ? "[" + address + "]" : address) + ":0 (0 picks a free port)";
    case EACCES:
        return "cannot listen on " + where + ": ports below 1024 need root. Pick a higher port: verdaquin run --listen " +
               (ip.is_v6() ? "[" + address + "]" : address) + ":8743";
    case EADDRNOTAVAIL:
        return "cannot listen on " + where +
               ": no network interface of this machine has that address. Use verdaquin run --listen 127.0.0.1:8743";
    default:
        return "cannot listen on " + where + ": " + std::strerror(error);
    }
}

// The users served besides this process's own and root. A daemon run as root through sudo works
// for the account that ran sudo.
std::vector<uid_t> servedUsers() {
    std::vector<uid_t> users;
    const char* sudoUser = std::getenv("SUDO_UID");
    if (::geteuid() != 0 || !sudoUser || !*sudoUser) return users;
    uid_t uid = 0;
    const std::string_view text(sudoUser);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (ec == std::errc() && end == text.data() + text.size()) users.push_back(uid);
    return users;
}

} // namespace

// Every proxied request allocates and frees buffers of a few KiB to a few hundred KiB on several
// threads. With glibc's defaults each arena hands the top of its heap back to the kernel as soon
// as 128 KiB are free and faults it in again on the next request, which cost a third of the
// proxy's time under load. Keeping a few MiB per arena and serving large blocks from mmap keeps
// that churn out of the kernel.
void tuneAllocator() {
    mallopt(M_TRIM_THRESHOLD, 4 << 20);
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

// Every client connection holds a descriptor, a splice two. Desktop sessions start with a soft
// limit of 1,024, which a few hundred connections exhaust; the hard limit is usually far higher.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur < limit.rlim_max) {
        const rlim_t before = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = before;
    }
    log::engine().info("open files: up to {}", static_cast<unsigned long long>(limit.rlim_cur));
}

namespace {

// Keeps the client bundle in step with the root: rewritten whenever the root's file changed
// since the last look (the engine re-issues the root at construction when it expires and when
// it is widened).
class BundleKeeper {
public:
    /// `publication`: where the root and bundle are published for the account served, if anywhere.
    BundleKeeper(std::filesystem::path stateDirectory, const AccountPublication* publication)
        : stateDirectory_(std::move(stateDirectory))
        , publication_(publication) {}
    void refresh() {
        std::lock_guard<std::mutex> guard(lock_);
        const auto root = readFile(stateDirectory_ / CertificateAuthority::certificateFileName);
        if (root == lastRoot_) return;
        try {
            if (CABundle::update(stateDirectory_, HostFiles::systemBundle)) {
                if (publication_) publication_->publishRoot(stateDirectory_);
                lastRoot_ = root;
            }
        } catch (const std::exception& e) {
            log::provider().error("cannot write {}: {}", HostFiles::caBundle, describeError(e));
        }
    }

private:
    std::filesystem::path stateDirectory_;
    const AccountPublication* publication_;
    std::mutex lock_;
    std::optional<std::string> lastRoot_;
};

// The host's own facts for `verdaquin status`: where and how it listens, since when, the
// engine's counters and the root in force.
std::string hostAnswer(const std::shared_ptr<InterceptEngine>& engine, const RunInfo& info) {
    Json doc = {{"listen", info.listen},
                {"mode", info.mode},
                {"pid", info.pid},
                {"startedAt", formatISO8601(info.startedAt)}};
    if (engine) {
        const auto counters = engine->stats().snapshot();
        doc["counters"] = {{"routed", counters.routed},
                           {"direct", counters.direct},
                           {"failOpen", counters.failOpen},
                           {"errors", counters.errors}};
        if (auto pem = engine->caCertificatePEM()) {
            if (auto root = RootCertificateInfo::fromPEM(*pem)) {
                doc["caFingerprint"] = root->sha256Fingerprint;
                doc["caNotAfter"] = formatISO8601(root->notAfter);
            }
        }
    }
    return writeJSON(doc);
}

} // namespace

namespace {

// Whose connections the capture takes, for the person starting it.
std::string whoseConnections(const CaptureScope& scope) {
    std::string who;
    for (const uid_t uid : scope.rules.users) {
        const auto account = CaptureScope::accountOf(uid);
        who += (who.empty() ? "" : ", ") + account.name + " (uid " + std::to_string(uid) + ")";
    }
    if (who.empty()) who = "every account";
    if (scope.rules.cgroup) who += ", only processes in cgroup " + scope.rules.cgroup->path;
    return who;
}

// The capture's scope, or (printed) why there is none: a usage error.
std::optional<CaptureScope> captureScope(const RunOptions& options) {
    auto resolved = CaptureScope::resolve(
        {options.captureUsers, options.captureCgroup, options.allowOtherUsers, std::getenv("SUDO_UID")});
    if (const auto* problem = std::get_if<std::string>(&resolved)) {
        std::cerr << "verdaquin: " << *problem << "\n";
        return std::nullopt;
    }
    return std::get<CaptureScope>(std::move(resolved));
}

// The control socket, answering from before the engine starts until after it stopped; a message
// that changed the root (a widening) has the client bundle rewritten before its answer leaves.
std::unique_ptr<ControlSocket> startControlSocket(const RunOptions& options, const EngineConfiguration& configuration,
                                                  const AccountPublication* publication,
                                                  const std::shared_ptr<InterceptEngine>& engine,
                                                  std::shared_ptr<BundleKeeper> bundleKeeper) {
    ControlSocket::Options controlOptions;
    controlOptions.path = !options.controlSocket.empty() ? std::filesystem::path(options.controlSocket)
                          : publication ? ControlSocket::defaultPath(publication->directory())
                                        : ControlSocket::defaultPath(configuration.stateDirectory);
    if (publication) controlOptions.account = publication->account().uid;
    controlOptions.readTimeout = std::chrono::milliseconds(options.controlTimeoutMs);
    controlOptions.afterMessage = [bundleKeeper] { bundleKeeper->refresh(); };
    std::weak_ptr<InterceptEngine> weakEngine = engine;
    auto control = std::make_unique<ControlSocket>(
        controlOptions, ProviderMessageHandler([weakEngine]() -> std::shared_ptr<ProviderEngine> {
            return weakEngine.lock();
        }));
    control->start();
    return control;
}

} // namespace

int runProxy(const RunOptions& options) {
    log::setVerbose(options.verbose);
    log::setAccessLog(!options.quiet);
    tuneAllocator();
    raiseOpenFileLimit();

    EngineConfiguration configuration(options.stateDir.empty() ? defaultStateDirectory() : options.stateDir,
                                      options.proxyBase.empty() ? std::string(Endpoints::proxy().buffer())
                                                                : options.proxyBase);
    if (!parseAbsoluteURL(configuration.proxyBase)) {
        std::cerr << "verdaquin: --proxy-base must be an absolute URL such as https://proxy.example.com\n";
        return 2;
    }
    if (!parseListen(options.listen, configuration.listenAddress, configuration.listenPort)) {
        std::cerr << "verdaquin: --listen takes ADDR:PORT, such as 127.0.0.1:8743\n";
        return 2;
    }
    for (const auto& text : options.connectTo) {
        auto parsed = ConnectTo::parse(text);
        if (!parsed) {
            std::cerr << "verdaquin: --connect-to takes HOST:PORT:ADDR:PORT, not '" << text << "'\n";
            return 2;
        }
        configuration.connectTo.push_back(*parsed);
    }
    configuration.extraCAFiles = options.caFiles;
    configuration.refreshesRules = !options.noRulesRefresh;
    configuration.allowOtherUsers = options.allowOtherUsers;
    configuration.servedUsers = servedUsers();
    configuration.eventLoopThreads = options.threads;
    configuration.leafCacheHosts = options.leafCacheHosts;
    EngineLimits& limits = configuration.limits;
    limits.keepAliveIdle = std::chrono::seconds(options.idleSeconds);
    if (options.connectHeadMs > 0) limits.connectHead = std::chrono::milliseconds(options.connectHeadMs);
    if (options.tlsHandshakeMs > 0) limits.tlsHandshake = std::chrono::milliseconds(options.tlsHandshakeMs);
    if (options.requestHeadMs > 0) limits.requestHead = std::chrono::milliseconds(options.requestHeadMs);
    if (options.idleMs > 0) limits.keepAliveIdle = std::chrono::milliseconds(options.idleMs);
    if (options.webSocketOpenMs > 0) configuration.webSocketOpenTimeout = std::chrono::milliseconds(options.webSocketOpenMs);
    limits.maxClientConnections = options.maxConnections;
    if (options.bodyMemoryBytes > 0) limits.bodyMemory = options.bodyMemoryBytes;
    limits.spooledBodyBudget = options.spoolBudgetBytes > 0 ? options.spoolBudgetBytes : options.spoolBudgetMiB << 20;
    limits.webSocketMessageBudget =
        options.webSocketBudgetBytes > 0 ? options.webSocketBudgetBytes : options.webSocketBudgetMiB << 20;
    limits.requestBodyStall = options.bodyStallMs > 0 ? std::chrono::milliseconds(options.bodyStallMs)
                                                      : std::chrono::milliseconds(options.bodyStallSeconds * 1000);
    limits.clientWriteStall = options.writeStallMs > 0 ? std::chrono::milliseconds(options.writeStallMs)
                                                       : std::chrono::milliseconds(options.writeStallSeconds * 1000);
    if (options.webSocketPingMs > 0) limits.webSocketPingAnswer = std::chrono::milliseconds(options.webSocketPingMs);
    if (options.originConnectMs > 0) limits.originConnect = std::chrono::milliseconds(options.originConnectMs);
    configuration.drainLimit = options.drainMs > 0 ? std::chrono::milliseconds(options.drainMs)
                                                   : std::chrono::milliseconds(options.drainSeconds * 1000);
    if (!options.tcpKeepAlive.empty()) {
        int idle = 0, interval = 0, count = 0;
        if (std::sscanf(options.tcpKeepAlive.c_str(), "%d,%d,%d", &idle, &interval, &count) != 3 || idle < 1 ||
            interval < 1 || count < 1) {
            std::cerr << "verdaquin: --tcp-keepalive takes IDLE,INTERVAL,COUNT (seconds, seconds, probes)\n";
            return 2;
        }
        limits.keepAliveIdleProbe = std::chrono::seconds(idle);
        limits.keepAliveInterval = std::chrono::seconds(interval);
        limits.keepAliveProbes = count;
    }
    configuration.upstreamIdleLimit = options.upstreamIdleLimitMs > 0
                                          ? std::chrono::milliseconds(options.upstreamIdleLimitMs)
                                          : std::chrono::milliseconds(options.upstreamIdleLimitSeconds * 1000);

    if (!options.transparent && (!options.captureUsers.empty() || !options.captureCgroup.empty())) {
        std::cerr << "verdaquin: --capture-user and --capture-cgroup choose whom transparent capture works for; "
                     "add --transparent\n";
        return 2;
    }
    if (auto problem = listenProblem(configuration.listenAddress, configuration.listenPort)) {
        std::cerr << "verdaquin: " << *problem << "\n";
        return 1;
    }

    // Transparent capture: checked and taken (our table created, one of an ended run removed)
    // before anything else starts, so a run that finds another holding the capture stops here
    // having touched nothing.
    std::unique_ptr<NftablesCapture> capture;
    std::optional<CaptureScope> scope;
    // Made before the control sockets in it and removed after them.
    std::unique_ptr<AccountPublication> publication;
    if (options.transparent) {
        if (auto why = NftablesCapture::unavailableReason()) {
            std::cerr << "verdaquin: cannot capture: " << *why << "\n";
            return 1;
        }
        scope = captureScope(options);
        if (!scope) return 2;
        configuration.servedUsers = scope->served;
        capture = std::make_unique<NftablesCapture>(
            NftablesCapture::defaultMark,
            options.captureWithoutOwner ? NftablesCapture::Ownership::never : NftablesCapture::Ownership::probe,
            scope->rules,
            scope->soleAccount ? NftablesCapture::tableNameFor(scope->soleAccount->name) : NftablesCapture::tableName);
        if (auto why = capture->claim()) {
            std::cerr << "verdaquin: cannot capture: " << *why << "\n";
            return 1;
        }
        // Our own connections (splices, the HTTP client) carry the mark the rules skip.
        setOutboundSocketMark(capture->mark());
        configuration.acceptsCaptured = true;
        // The account's own commands (status, sign-in, doctor) reach the daemon without root.
        if (scope->soleAccount && options.controlSocket.empty()) {
            try {
                publication = std::make_unique<AccountPublication>(*scope->soleAccount);
            } catch (const std::exception& e) {
                std::cerr << "verdaquin: cannot start: " << e.what() << "\n";
                return 1;
            }
        }
    }

    // The signal set is registered before any engine thread exists; asio delivers the signal
    // to this loop whichever thread the kernel picks.
    boost::asio::io_context signals;
    boost::asio::signal_set stopSignals(signals, SIGINT, SIGTERM);
    std::signal(SIGPIPE, SIG_IGN);
    // A request body's file reaching the file size limit fails its write (EFBIG), and that
    // request is refused; the signal would end the whole proxy instead.
    std::signal(SIGXFSZ, SIG_IGN);

    std::shared_ptr<InterceptEngine> engine;
    std::unique_ptr<ControlSocket> control;
    std::unique_ptr<ControlSocket> hostSocket;
    RunInfo runInfo;
    auto bundleKeeper = std::make_shared<BundleKeeper>(configuration.stateDirectory, publication.get());
    try {
        // Built before anything listens, so that a broken state directory stops the run at once.
        engine = InterceptEngine::create(configuration);
        bundleKeeper->refresh();
        control = startControlSocket(options, configuration, publication.get(), engine, bundleKeeper);
    } catch (const std::exception& e) {
        std::cerr << "verdaquin: cannot start: " << e.what() << "\n";
        return 1;
    }

    std::optional<int> port;
    try {
        port = engine->start();
    } catch (const std::exception& e) {
        log::engine().error("engine failed to start: {}", describeError(e));
    }
    std::unique_ptr<QuicCapture> quic;
    // No new connection is redirected to the engine once the table is gone (QUIC's chain goes
    // with it); the engine then ends those it has.
    auto releaseCapture = [&] {
        if (capture) capture->remove();
        quic.reset();
    };
    auto shutDown = [&] {
        releaseCapture();
        engine->stop();
        if (hostSocket) hostSocket->stop();
        control->stop();
        RunInfo::remove(configuration.stateDirectory, runInfo.pid);
    };
    if (!port && !capture) {
        std::cerr << "verdaquin: cannot start: the engine failed to start (see the log)\n";
        shutDown();
        return 1;
    }
    // Redirects only to an engine that is there: one that failed to start leaves every
    // connection to go out unchanged.
    if (port && capture) {
        const auto listeners = engine->captureListenerPorts();
        if (auto error = capture->install(CaptureRules::standard(), {listeners.ipv4, listeners.ipv6})) {
            std::cerr << "verdaquin: cannot capture: " << *error << "\n";
            shutDown();
            return 1;
        }
        // QUIC to covered hosts is closed once the capture's rules are in, so that those clients
        // come over TCP; read on the main loop.
        quic = QuicClosing::start(signals, *capture, scope->rules, options.closeQuic, options.quicQueueNumber, engine);
    }

    const auto certificate = configuration.stateDirectory / CertificateAuthority::certificateFileName;
    if (port) {
        runInfo.listen = (configuration.listenAddress.find(':') != std::string::npos
                              ? "[" + configuration.listenAddress + "]"
                              : configuration.listenAddress) +
                         ":" + std::to_string(*port);
        runInfo.pid = ::getpid();
        runInfo.mode = capture ? "transparent" : "explicit";
        runInfo.startedAt = std::chrono::system_clock::now();
        try {
            runInfo.write(configuration.stateDirectory);
            if (publication) publication->publishRunInfo(runInfo);
            ControlSocket::Options hostOptions;
            hostOptions.path = HostFiles::in(control->path().parent_path(), HostFiles::hostSocket);
            if (publication) hostOptions.account = publication->account().uid;
            std::weak_ptr<InterceptEngine> weakEngine = engine;
            hostSocket = std::make_unique<ControlSocket>(
                hostOptions,
                ControlSocket::MessageHandler([weakEngine, info = runInfo](
                                                  std::string, std::function<void(std::optional<std::string>)> completion) {
                    completion(hostAnswer(weakEngine.lock(), info));
                }));
            hostSocket->start();
        } catch (const std::exception& e) {
            // Only `verdaquin status`'s extra lines and `verdaquin env`'s address depend on these.
            log::provider().error("cannot publish the listen address: {}", describeError(e));
        }
    }
    // The commands below name this state directory only when it is not the default one.
    const std::string stateFlag =
        configuration.stateDirectory == std::filesystem::path(defaultStateDirectory())
            ? ""
            : " --state-dir " + ClientEnvironment::shellQuoted(configuration.stateDirectory.string());
    if (port) {
        std::cout << "Verdaquin is running: HTTPS proxy on " << runInfo.listen << "\n";
    } else {
        std::cout << "Verdaquin is running, but its engine failed to start: captured connections go out "
                     "unchanged.\n";
    }
    std::cout << "Root certificate: " << certificate.string() << "\n";
    if (capture && port) {
        const auto ports = engine->captureListenerPorts();
        // Without an owner (older kernels) the watcher removes the table, and a kill of the whole
        // process group takes the watcher too.
        const char* lifetime =
            capture->owned()
                ? "The table goes away however this process ends (even kill -9); should it ever stay behind:\n"
                : "The table goes away however this process ends (even kill -9), except when its whole process\n"
                  "  group is killed at once: the next run then removes it, or remove it with:\n";
        std::cout << "Capturing: outbound TCP connections to port 443 of " << whoseConnections(*scope)
                  << "\n  in this network namespace (IPv4" << (ports.ipv6 ? " and IPv6" : " only; no IPv6 loopback")
                  << "), through nftables table '" << NftablesCapture::tableFamily << " "
                  << capture->table() << "'. Hosts the rules cover are intercepted; everything\n"
                  << "  else goes to its destination unchanged.\n  " << QuicClosing::bannerLine(quic.get(), options.closeQuic)
                  << "\n"
                  << "Trust: clients no longer know a proxy is there, so they must trust the root themselves:\n"
                  << "    verdaquin trust --install" << stateFlag << "\n"
                  << "  puts it in the system store (curl, Go, Debian's Python, OpenSSL programs), your NSS\n"
                  << "  database (Chromium, Firefox) and NODE_EXTRA_CA_CERTS for new login shells and user\n"
                  << "  sessions (Node keeps its own store: restart Node programs). A Python virtualenv's own\n"
                  << "  certifi needs SSL_CERT_FILE or REQUESTS_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt.\n"
                  << lifetime
                  << "  nft delete table " << NftablesCapture::tableFamily << " " << capture->table() << "\n";
    } else {
        std::cout << "Use it from a shell (proxy and trust for curl, Python, Node, Go):\n"
                  << "  eval \"$(verdaquin env" << stateFlag << ")\"\n"
                  << "or for one command:\n"
                  << "  verdaquin exec" << stateFlag << " -- curl https://api.anthropic.com/v1/models\n"
                  << "or trust the root system-wide (as root):\n"
                  << "  verdaquin trust --install" << stateFlag << "\n";
    }
    std::cout << "Control socket: " << control->path().string()
              << " (verdaquin status, verdaquin sign-in, verdaquin doctor, ...)\n";
    if (publication)
        std::cout << "  opened to " << publication->account().name << ", whose verdaquin commands find it there\n";
    std::cout << "Stop with Ctrl-C." << std::endl;
    if (capture && port) log::provider().info("capturing outbound TCP to port 443 of {}", whoseConnections(*scope));

    // A burst (many hosts, large bodies) leaves freed memory inside the heaps, which the trim
    // threshold above keeps; handing it back now and then lets the proxy shrink to its idle size.
    boost::asio::steady_timer trimTimer(signals);
    std::function<void()> scheduleTrim = [&] {
        trimTimer.expires_after(std::chrono::milliseconds(options.trimIntervalMs));
        trimTimer.async_wait([&](const boost::system::error_code& ec) {
            if (ec) return;
            malloc_trim(0);
            scheduleTrim();
        });
    };
    scheduleTrim();
    stopSignals.async_wait([&](const boost::system::error_code&, int) {
        trimTimer.cancel();
        if (capture) capture->remove();
        if (quic) quic->stop(); // its reader keeps the loop running
    });
    signals.run();
    log::engine().info("stopping");
    releaseCapture();
    // Requests and streams in flight finish first; a second signal or the drain limit cuts them.
    GracefulStop::drain(signals, stopSignals, *engine, configuration.drainLimit);
    shutDown();
    return 0;
}

int printBuiltInEndpoints() { return printEndpoints(std::cout); }

} // namespace verdaquin
