// verdaquin-capture-bench: what transparent capture costs a client that knows nothing of a proxy,
// against the same daemon used as an explicit proxy and against no proxy at all.
//
//   sudo build/release/bench/capture/verdaquin-capture-bench [--seconds 3] [--rounds 3] [--json FILE]
//
// Run as root. It makes two network namespaces joined by a veth pair at documentation addresses
// (192.0.2.1 for the client, 192.0.2.2 for the origin), forks the load tool's HTTPS origin into
// the origin namespace on 192.0.2.2:443, moves itself into the client namespace and there drives
// HTTPS to a covered host (intercepted) and an uncovered host (relayed unchanged) three ways:
//   explicit   through `verdaquin run --transparent`'s own CONNECT listener, on the loopback port
//              its banner names (not port 443, so the capture leaves these connections alone; the
//              probes check that through the verbose log)
//   captured   to 192.0.2.2:443 with no proxy configured, taken by that same daemon's capture
//   no proxy   the same namespaces and hosts with verdaquin stopped and its table gone
// The engine reaches the origin through --connect-to and trusts it through --ca-file; the client
// trusts the proxy's root for the covered host and the origin's for the uncovered one, so every
// probe's certificate check shows who answered.
// Rounds alternate: the daemon's phase and the phase without it take turns in leading, and inside
// the daemon's phase explicit and captured take turns too, so a change in the machine's speed
// hits all three alike.
// Figures: 1 KiB GETs on 32 keep-alive connections (requests/s, p50/p99 latency) and a 100 MiB
// download on one connection (MB/s), with the ratios captured/explicit (also per round),
// captured/no proxy and explicit/no proxy; --json FILE writes them for comparing runs. Nothing
// leaves the two namespaces; they are removed at the end, on failure and on Ctrl-C.
//
// Threads: the client is one io_context on one thread, the origin one loop thread by default
// (--origin-threads), as in verdaquin-load. Nothing is pinned to a core.

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <openssl/ssl.h>

#include "VerdaquinCore/Support/Json.hpp"
#include "bench/load/LoadConnection.hpp"
#include "bench/load/LoadOrigin.hpp"
#include "bench/load/LoadScenarios.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestCA.hpp"

#ifndef VERDAQUIN_BINARY
#define VERDAQUIN_BINARY "verdaquin"
#endif

namespace asio = boost::asio;
using namespace verdaquin;
using namespace verdaquin::load;
using namespace std::chrono_literals;

namespace {

std::atomic<bool> stopRequested{false};
void requestStop(int) { stopRequested.store(true); }

constexpr const char* kCoveredHost = "api.openai.com";
constexpr const char* kUncoveredHost = "uncovered.example";
constexpr const char* kClientAddress = "192.0.2.1";
constexpr const char* kOriginAddress = "192.0.2.2";

struct Options {
    std::string proxyBinary = VERDAQUIN_BINARY;
    double seconds = 3;
    double warmup = 0.5;
    int rounds = 3;
    int connections = 32;
    std::uint64_t downloadMiB = 100;
    unsigned originThreads = 1;
    std::string jsonFile;
    /// MTU of the veth pair; 0 keeps the default (1500, as on a real network interface).
    unsigned linkMTU = 0;
};

bool run(const std::vector<std::string>& argv) { return test::runCommand(argv, {}, 20s).exitCode == 0; }

// Two namespaces joined by a veth pair; removed (with everything in them) on destruction.
struct Namespaces {
    std::string client = "vqbc-" + std::to_string(::getpid());
    std::string origin = "vqbo-" + std::to_string(::getpid());
    std::string problem;

    explicit Namespaces(unsigned mtu) {
        const std::string clientLink = "vqb" + std::to_string(::getpid()) + "c";
        const std::string originLink = "vqb" + std::to_string(::getpid()) + "o";
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "netns", "add", client},
            {"ip", "netns", "add", origin},
            {"ip", "link", "add", clientLink, "netns", client, "type", "veth", "peer", "name", originLink, "netns", origin},
            {"ip", "-n", client, "link", "set", "lo", "up"},
            {"ip", "-n", origin, "link", "set", "lo", "up"},
            {"ip", "-n", client, "addr", "add", std::string(kClientAddress) + "/24", "dev", clientLink},
            {"ip", "-n", origin, "addr", "add", std::string(kOriginAddress) + "/24", "dev", originLink},
            {"ip", "-n", client, "link", "set", clientLink, "up"},
            {"ip", "-n", origin, "link", "set", originLink, "up"},
        };
        std::vector<std::vector<std::string>> all = steps;
        if (mtu != 0) {
            all.push_back({"ip", "-n", client, "link", "set", clientLink, "mtu", std::to_string(mtu)});
            all.push_back({"ip", "-n", origin, "link", "set", originLink, "mtu", std::to_string(mtu)});
        }
        for (const auto& step : all) {
            if (!run(step)) {
                problem = "cannot set up the namespaces (" + step[1] + " " + step[2] + " failed)";
                return;
            }
        }
    }
    ~Namespaces() { remove(client, origin); }
    static void remove(const std::string& client, const std::string& origin) {
        test::runCommand({"ip", "netns", "del", client});
        test::runCommand({"ip", "netns", "del", origin});
    }
};

bool enterNamespace(const std::string& name) {
    const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered;
}

// The load origin, forked into the origin namespace on 192.0.2.2:443. It lives until this
// process closes its end of a pipe (or dies).
class OriginProcess {
public:
    OriginProcess(const std::string& ns, std::shared_ptr<asio::ssl::context> tls, unsigned threads) {
        int ready[2], hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        if (::pipe2(hold, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            std::signal(SIGINT, SIG_IGN);
            ::close(ready[0]);
            ::close(hold[1]);
            if (!enterNamespace(ns)) ::_exit(2);
            try {
                LoadOrigin origin(std::move(tls), threads, {asio::ip::make_address_v4(kOriginAddress), 443});
                if (::write(ready[1], "r", 1) != 1) ::_exit(3);
                char c;
                while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
                }
            } catch (...) {
                ::_exit(4);
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        holdFd_ = hold[1];
        if (pid_ > 0) {
            pollfd p{ready[0], POLLIN, 0};
            char c;
            ready_ = ::poll(&p, 1, 10000) == 1 && ::read(ready[0], &c, 1) == 1;
        }
        ::close(ready[0]);
    }
    ~OriginProcess() {
        if (holdFd_ >= 0) ::close(holdFd_);
        if (pid_ > 0) {
            for (int i = 0; i < 100; ++i) {
                if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
                std::this_thread::sleep_for(50ms);
            }
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    OriginProcess(const OriginProcess&) = delete;
    OriginProcess& operator=(const OriginProcess&) = delete;
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    int holdFd_ = -1;
    bool ready_ = false;
};

struct ClientLoop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    ~ClientLoop() {
        work.reset();
        io.stop();
        thread.join();
    }
};

// What to remove if the client hangs and the process has to leave at once.
struct Emergency {
    pid_t proxy = -1;
    std::string clientNamespace, originNamespace;
};

template <typename T>
T runOnClient(ClientLoop& client, asio::awaitable<T> work, LoadConnection::Registry& registry,
              std::chrono::milliseconds limit, const Emergency& emergency) {
    std::future<T> done = asio::co_spawn(client.io, std::move(work), asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<std::chrono::steady_clock::time_point> abortedAt;
    while (done.wait_for(100ms) != std::future_status::ready) {
        const auto now = std::chrono::steady_clock::now();
        if (!abortedAt && (stopRequested.load() || now > deadline)) {
            if (!stopRequested.load()) std::cerr << "verdaquin-capture-bench: a measurement overran; closing it\n";
            asio::post(client.io, [&registry] { registry.abortAll(); });
            abortedAt = now;
        } else if (abortedAt && now > *abortedAt + 10s) {
            std::cerr << "verdaquin-capture-bench: the client does not stop; leaving\n";
            if (emergency.proxy > 0) ::kill(emergency.proxy, SIGKILL);
            Namespaces::remove(emergency.clientNamespace, emergency.originNamespace);
            std::_Exit(1);
        }
    }
    return done.get();
}

std::shared_ptr<asio::ssl::context> clientContext() {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    context->set_verify_mode(asio::ssl::verify_peer);
    static const unsigned char alpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(context->native_handle(), alpn, sizeof alpn - 1);
    return context;
}

std::shared_ptr<RequestText> getRequest(const std::string& host) {
    auto r = std::make_shared<RequestText>();
    r->bytes = "GET /1k HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: verdaquin-capture-bench\r\nAccept: */*\r\n\r\n";
    r->expectedBodyBytes = 1024;
    return r;
}

// One GET on one new connection: the route works, and the certificate check shows who answered.
asio::awaitable<std::string> probe(asio::io_context* io, const Route* route, std::shared_ptr<const RequestText> get,
                                   LoadConnection::Registry* registry) {
    try {
        LoadConnection connection(*io, *route, registry);
        co_await connection.open();
        const auto response = co_await connection.exchange(asio::buffer(get->bytes), nullptr);
        if (response.status != 200 || response.bodyBytes != 1024)
            co_return "status " + std::to_string(response.status) + " with " + std::to_string(response.bodyBytes) +
                " body bytes";
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
    co_return std::string();
}

void add(Measurement& total, const Measurement& part) {
    total.seconds += part.seconds;
    total.completed += part.completed;
    total.bytes += part.bytes;
    if (part.errors && total.firstError.empty()) total.firstError = part.firstError;
    total.errors += part.errors;
    total.latency.nanoseconds.insert(total.latency.nanoseconds.end(), part.latency.nanoseconds.begin(),
                                     part.latency.nanoseconds.end());
}

bool captureTableExists() { return test::runCommand({"nft", "list", "table", "inet", "verdaquin"}).exitCode == 0; }

// The verdaquin child of the daemon phase: it captures, and serves its explicit listener too.
struct Daemon {
    std::unique_ptr<test::ChildProcess> process;
    std::uint16_t explicitPort = 0;
    int stop() {
        process->signal(SIGTERM);
        return process->wait(10s);
    }
};

// The port of "HTTPS proxy on ADDRESS:PORT" in the start-up banner; 0 when there is none.
std::uint16_t bannerPort(const std::string& line) {
    static const std::string marker = "HTTPS proxy on ";
    const auto at = line.find(marker);
    if (at == std::string::npos) return 0;
    std::string address = line.substr(at + marker.size());
    while (!address.empty() && std::isspace(static_cast<unsigned char>(address.back()))) address.pop_back();
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return 0;
    try {
        const int port = std::stoi(address.substr(colon + 1));
        return port > 0 && port < 65536 ? static_cast<std::uint16_t>(port) : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

std::optional<Daemon> startDaemon(const Options& options, const std::string& stateDir, const std::string& caFile) {
    Daemon daemon;
    // The client is this (root) process: the capture works for root. The explicit client names
    // both hosts in its CONNECT, so the engine needs both mapped to the origin; the captured
    // flows carry the origin's address themselves.
    daemon.process = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        options.proxyBinary, "run", "--transparent", "--capture-user", "root", "--verbose", "--state-dir", stateDir,
        "--listen", "127.0.0.1:0", "--no-rules-refresh", "--ca-file", caFile, "--connect-to",
        std::string(kCoveredHost) + ":443:" + kOriginAddress + ":443", "--connect-to",
        std::string(kUncoveredHost) + ":443:" + kOriginAddress + ":443"});
    if (!daemon.process->waitForOutput("capturing outbound TCP to port 443", 30s)) {
        std::fprintf(stderr, "verdaquin-capture-bench: capture did not start:\n%s\n", daemon.process->output().c_str());
        return std::nullopt;
    }
    // The explicit listener as any user learns it: from the banner.
    const auto banner = daemon.process->waitForOutput("HTTPS proxy on ", 5s);
    daemon.explicitPort = banner ? bannerPort(*banner) : 0;
    if (daemon.explicitPort == 0) {
        std::fprintf(stderr, "verdaquin-capture-bench: the banner names no explicit listener:\n%s\n",
                     daemon.process->output().c_str());
        return std::nullopt;
    }
    return daemon;
}

double ratio(double numerator, double denominator) { return denominator > 0 ? numerator / denominator : 0; }

// The hosts, and the three ways each is reached.
enum Host { coveredHost, uncoveredHost, hostCount };
enum Path { explicitPath, capturedPath, noProxyPath, pathCount };

struct Figures {
    Measurement get;
    Measurement download;
};
using RoundFigures = std::array<std::array<Figures, pathCount>, hostCount>;

// Everything one run of the bench shares. Made in the client namespace, which its client loop's
// thread inherits.
struct Bench {
    Bench(const Options& o, std::string stateDirectory, std::string caPath, Emergency e)
        : options(o),
          timing{std::chrono::milliseconds(static_cast<long>(o.warmup * 1000)),
                 std::chrono::milliseconds(static_cast<long>(o.seconds * 1000 / o.rounds))},
          limit(timing.warmup + timing.measure + 60s),
          stateDir(std::move(stateDirectory)),
          caFile(std::move(caPath)),
          emergency(std::move(e)) {}

    Options options;
    Timing timing;
    std::chrono::milliseconds limit;
    std::string stateDir, caFile;
    Emergency emergency;
    std::shared_ptr<asio::ssl::context> trustOrigin, trustProxy;
    std::array<std::array<Route, pathCount>, hostCount> routes;
    std::array<std::shared_ptr<const RequestText>, hostCount> gets;
    std::vector<RoundFigures> rounds;
    ClientLoop client;
};

void printErrors(const char* what, const Measurement& m) {
    if (m.errors) std::printf("    %s: %llu errors, first: %s\n", what, static_cast<unsigned long long>(m.errors),
                              m.firstError.c_str());
}

// The route's probe, or why it failed.
std::string probeRoute(Bench& bench, Host host, Path path) {
    LoadConnection::Registry registry;
    return runOnClient(bench.client, probe(&bench.client.io, &bench.routes[host][path], bench.gets[host], &registry),
                       registry, bench.limit, bench.emergency);
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

// Probes the explicit and the captured routes of both hosts. The certificate checks prove who
// answered: the covered host's proxy leaf (only the proxy's root is trusted), the uncovered
// host's origin certificate. The verbose log proves which connections the capture took: exactly
// the two captured probes, never an explicit client's connection to the listener.
bool probeDaemonPaths(Bench& bench, const Daemon& daemon) {
    const std::size_t logBefore = daemon.process->output().size();
    for (const Path path : {explicitPath, capturedPath}) {
        for (const Host host : {coveredHost, uncoveredHost}) {
            const std::string problem = probeRoute(bench, host, path);
            if (problem.empty()) continue;
            std::fprintf(stderr, "verdaquin-capture-bench: %s does not work: %s\n%s\n",
                         bench.routes[host][path].name.c_str(), problem.c_str(), daemon.process->output().c_str());
            return false;
        }
    }
    const std::string toOrigin = std::string("-> ") + kOriginAddress + ":443 opened by";
    std::string log;
    for (const auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
        log = daemon.process->output().substr(logBefore);
        if (occurrences(log, toOrigin) >= hostCount) break;
    }
    // The log is one ordered stream: once the captured probes' lines are in, any line of the
    // earlier explicit probes is too.
    if (occurrences(log, toOrigin) != hostCount || occurrences(log, " opened by ") != hostCount) {
        std::fprintf(stderr, "verdaquin-capture-bench: the capture took other connections than the two captured "
                             "probes:\n%s\n", log.c_str());
        return false;
    }
    return true;
}

bool probeNoProxy(Bench& bench) {
    for (const Host host : {coveredHost, uncoveredHost}) {
        const std::string problem = probeRoute(bench, host, noProxyPath);
        if (problem.empty()) continue;
        std::fprintf(stderr, "verdaquin-capture-bench: %s does not work: %s\n",
                     bench.routes[host][noProxyPath].name.c_str(), problem.c_str());
        return false;
    }
    return true;
}

// The GETs and then the downloads of both hosts, the paths in the order given for each.
void measurePaths(Bench& bench, const std::vector<Path>& paths, RoundFigures& into) {
    asio::io_context* io = &bench.client.io;
    for (const Host host : {coveredHost, uncoveredHost}) {
        for (const Path path : paths) {
            LoadConnection::Registry registry;
            into[host][path].get = runOnClient(bench.client,
                                               measureRequests(io, &bench.routes[host][path], bench.gets[host],
                                                               bench.options.connections, bench.timing, &registry),
                                               registry, bench.limit, bench.emergency);
        }
    }
    const std::uint64_t downloadBytes = bench.options.downloadMiB << 20;
    for (const Host host : {coveredHost, uncoveredHost}) {
        for (const Path path : paths) {
            LoadConnection::Registry registry;
            into[host][path].download = runOnClient(
                bench.client, measureDownload(io, &bench.routes[host][path], downloadBytes, bench.timing, &registry),
                registry, bench.limit + 120s, bench.emergency);
        }
    }
}

// One daemon run: explicit and captured take turns in leading from round to round.
bool daemonPhase(Bench& bench, int round, RoundFigures& into) {
    auto daemon = startDaemon(bench.options, bench.stateDir, bench.caFile);
    if (!daemon) return false;
    bench.emergency.proxy = daemon->process->pid();
    if (!captureTableExists()) {
        std::fprintf(stderr, "verdaquin-capture-bench: capture started but its table is missing\n");
        return false;
    }
    if (!bench.trustProxy) {
        // The root stays in the state directory from one run to the next.
        bench.trustProxy = clientContext();
        bench.trustProxy->load_verify_file(bench.stateDir + "/ca-cert.pem");
        bench.routes[coveredHost][explicitPath].tls = bench.trustProxy.get();
        bench.routes[coveredHost][capturedPath].tls = bench.trustProxy.get();
    }
    for (const Host host : {coveredHost, uncoveredHost})
        bench.routes[host][explicitPath].endpoint = {asio::ip::make_address_v4("127.0.0.1"), daemon->explicitPort};
    if (!probeDaemonPaths(bench, *daemon)) return false;
    measurePaths(bench, round % 2 == 0 ? std::vector<Path>{explicitPath, capturedPath}
                                       : std::vector<Path>{capturedPath, explicitPath},
                 into);
    const int code = daemon->stop();
    bench.emergency.proxy = -1;
    if (code != 0) std::fprintf(stderr, "verdaquin-capture-bench: verdaquin exited with %d\n", code);
    if (captureTableExists()) {
        std::fprintf(stderr, "verdaquin-capture-bench: the capture table outlived verdaquin\n");
        return false;
    }
    return true;
}

bool noProxyPhase(Bench& bench, RoundFigures& into) {
    if (captureTableExists()) {
        std::fprintf(stderr, "verdaquin-capture-bench: a capture table is present without verdaquin\n");
        return false;
    }
    if (!probeNoProxy(bench)) return false;
    measurePaths(bench, {noProxyPath}, into);
    return true;
}

void initRoutes(Bench& bench) {
    const asio::ip::tcp::endpoint origin(asio::ip::make_address_v4(kOriginAddress), 443);
    // The explicit routes' port and the proxy's root are known once the daemon runs.
    bench.routes[coveredHost] = {Route{"covered, explicit", origin, true, kCoveredHost, nullptr},
                                 Route{"covered, captured", origin, false, kCoveredHost, nullptr},
                                 Route{"covered, no proxy", origin, false, kCoveredHost, bench.trustOrigin.get()}};
    bench.routes[uncoveredHost] = {
        Route{"uncovered, explicit", origin, true, kUncoveredHost, bench.trustOrigin.get()},
        Route{"uncovered, captured", origin, false, kUncoveredHost, bench.trustOrigin.get()},
        Route{"uncovered, no proxy", origin, false, kUncoveredHost, bench.trustOrigin.get()}};
    bench.gets = {getRequest(kCoveredHost), getRequest(kUncoveredHost)};
}

// The alternating rounds: the daemon phase and the phase without a proxy take turns in leading.
int runRounds(Bench& bench) {
    for (int round = 0; round < bench.options.rounds && !stopRequested.load(); ++round) {
        RoundFigures figures;
        const bool daemonFirst = round % 2 == 0;
        for (int phase = 0; phase < 2 && !stopRequested.load(); ++phase) {
            const bool ok = (phase == 0) == daemonFirst ? daemonPhase(bench, round, figures)
                                                        : noProxyPhase(bench, figures);
            if (!ok) return 1;
        }
        if (stopRequested.load()) break;
        bench.rounds.push_back(std::move(figures));
        std::printf("  round %d of %d done\n", round + 1, bench.options.rounds);
        std::fflush(stdout);
    }
    if (stopRequested.load()) {
        std::fprintf(stderr, "verdaquin-capture-bench: interrupted\n");
        return 130;
    }
    return 0;
}

Figures total(const Bench& bench, Host host, Path path) {
    Figures sum;
    for (const RoundFigures& round : bench.rounds) {
        add(sum.get, round[host][path].get);
        add(sum.download, round[host][path].download);
    }
    return sum;
}

// One row of figures: what it is, how to read it from a measurement.
struct Row {
    std::string label;
    double (*value)(const Measurement&);
    bool throughput; // per-round ratios are shown for throughput only
    const Measurement Figures::*workload;
};

double perSecond(const Measurement& m) { return m.requestsPerSecond(); }
double p50(const Measurement& m) { return m.latency.percentileMicros(50); }
double p99(const Measurement& m) { return m.latency.percentileMicros(99); }
double megabytes(const Measurement& m) { return m.megabytesPerSecond(); }

std::vector<Row> rows(const Options& options) {
    const std::string get = "GET 1 KiB x" + std::to_string(options.connections) + ": ";
    const std::string download = "download " + std::to_string(options.downloadMiB) + " MiB: ";
    return {{get + "requests/s", perSecond, true, &Figures::get},
            {get + "p50 latency (us)", p50, false, &Figures::get},
            {get + "p99 latency (us)", p99, false, &Figures::get},
            {download + "MB/s", megabytes, true, &Figures::download}};
}

const char* hostTitle(Host host) {
    return host == coveredHost ? "covered host (intercepted)" : "uncovered host (relayed)";
}

void printRow(const Bench& bench, Host host, const Row& row, const std::array<Figures, pathCount>& totals) {
    const double e = row.value(totals[explicitPath].*row.workload);
    const double c = row.value(totals[capturedPath].*row.workload);
    const double n = row.value(totals[noProxyPath].*row.workload);
    const char* format = row.throughput && row.workload == &Figures::download ? "%10.1f" : "%10.0f";
    std::printf("  %-34s", row.label.c_str());
    for (const double v : {e, c, n}) std::printf(format, v);
    std::printf("%9.2f%9.2f%9.2f", ratio(c, e), ratio(c, n), ratio(e, n));
    if (row.throughput) {
        std::printf("   ");
        for (const RoundFigures& round : bench.rounds)
            std::printf(" %.2f", ratio(row.value(round[host][capturedPath].*row.workload),
                                       row.value(round[host][explicitPath].*row.workload)));
    }
    std::printf("\n");
}

void printTable(const Bench& bench) {
    std::printf("\n%-36s%10s%10s%10s%9s%9s%9s    %s\n", "", "explicit", "captured", "no proxy", "cap/exp", "cap/none",
                "exp/none", "cap/exp by round");
    for (const Host host : {coveredHost, uncoveredHost}) {
        std::array<Figures, pathCount> totals;
        for (int path = 0; path < pathCount; ++path) totals[path] = total(bench, host, static_cast<Path>(path));
        std::printf("%s\n", hostTitle(host));
        for (const Row& row : rows(bench.options)) printRow(bench, host, row, totals);
        for (int path = 0; path < pathCount; ++path) {
            const std::string name = bench.routes[host][path].name;
            printErrors((name + ", GETs").c_str(), totals[path].get);
            printErrors((name + ", download").c_str(), totals[path].download);
        }
    }
    std::printf("Ratios divide the figures as they stand: for requests/s and MB/s higher is better, for latency "
                "lower.\ncap/exp is what the capture costs over the explicit proxy (throughput: at least 0.90).\n");
}

Json pathJson(const Figures& figures) {
    return Json{{"requestsPerSecond", figures.get.requestsPerSecond()},
                {"p50Micros", figures.get.latency.percentileMicros(50)},
                {"p99Micros", figures.get.latency.percentileMicros(99)},
                {"getErrors", figures.get.errors},
                {"downloadMegabytesPerSecond", figures.download.megabytesPerSecond()},
                {"downloadErrors", figures.download.errors}};
}

// The figures of the table, for comparing runs by program.
bool writeJsonFile(const Bench& bench, const std::string& file) {
    static const char* const pathNames[pathCount] = {"explicit", "captured", "noProxy"};
    Json hosts = Json::object();
    for (const Host host : {coveredHost, uncoveredHost}) {
        Json entry = Json::object();
        for (int path = 0; path < pathCount; ++path)
            entry[pathNames[path]] = pathJson(total(bench, host, static_cast<Path>(path)));
        for (const RoundFigures& round : bench.rounds)
            entry["rounds"].push_back(Json{{pathNames[explicitPath], pathJson(round[host][explicitPath])},
                                           {pathNames[capturedPath], pathJson(round[host][capturedPath])},
                                           {pathNames[noProxyPath], pathJson(round[host][noProxyPath])}});
        hosts[host == coveredHost ? "covered" : "uncovered"] = std::move(entry);
    }
    const Json document{{"connections", bench.options.connections},
                        {"downloadMiB", bench.options.downloadMiB},
                        {"seconds", bench.options.seconds},
                        {"rounds", bench.options.rounds},
                        {"hosts", std::move(hosts)}};
    std::FILE* out = std::fopen(file.c_str(), "w");
    if (!out) return false;
    const std::string text = document.dump(2) + "\n";
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    return std::fclose(out) == 0 && written;
}

bool preflight(const Options& options) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "verdaquin-capture-bench: run it as root (it makes network namespaces and nftables rules)\n");
        return false;
    }
    if (!run({"nft", "--version"}) || !run({"ip", "-V"})) {
        std::fprintf(stderr, "verdaquin-capture-bench: needs nft and ip (apt-get install nftables iproute2)\n");
        return false;
    }
    if (::access(options.proxyBinary.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "verdaquin-capture-bench: no verdaquin at %s (use --proxy-binary)\n",
                     options.proxyBinary.c_str());
        return false;
    }
    return true;
}

int runBench(const Options& options) {
    if (!preflight(options)) return 2;
    Namespaces ns(options.linkMTU);
    if (!ns.problem.empty()) {
        std::fprintf(stderr, "verdaquin-capture-bench: %s\n", ns.problem.c_str());
        return 1;
    }
    test::TempDir directory;
    const std::string caFile = (directory.path() / "origin-ca.pem").string();
    test::TestCA ca("Verdaquin Capture Bench Root");
    ca.writeCA(caFile);
    // Forked before any thread starts here; the origin then runs in its own namespace.
    OriginProcess origin(ns.origin, test::TestCA::contextFor(ca.issueServer({kCoveredHost, kUncoveredHost}), {"http/1.1"}),
                         options.originThreads);
    if (!origin.ready()) {
        std::fprintf(stderr, "verdaquin-capture-bench: the origin did not start in %s\n", ns.origin.c_str());
        return 1;
    }
    // From here on this process, its client thread and its children live in the client namespace.
    if (!enterNamespace(ns.client)) {
        std::fprintf(stderr, "verdaquin-capture-bench: cannot enter namespace %s\n", ns.client.c_str());
        return 1;
    }
    Bench bench(options, (directory.path() / "state").string(), caFile, Emergency{-1, ns.client, ns.origin});
    bench.trustOrigin = clientContext();
    ca.addTrustTo(*bench.trustOrigin);
    initRoutes(bench);

    std::printf("verdaquin-capture-bench: namespaces %s (client %s) and %s (origin %s:443); %.1f s per figure in %d "
                "rounds, %.1f s warm-up each; %d connections; %llu MiB download; %u cores; %s\n",
                ns.client.c_str(), kClientAddress, ns.origin.c_str(), kOriginAddress, options.seconds, options.rounds,
                options.warmup, options.connections, static_cast<unsigned long long>(options.downloadMiB),
                std::thread::hardware_concurrency(), options.proxyBinary.c_str());
    std::fflush(stdout);
    if (const int code = runRounds(bench)) return code;
    printTable(bench);
    if (!options.jsonFile.empty() && !writeJsonFile(bench, options.jsonFile)) {
        std::fprintf(stderr, "verdaquin-capture-bench: cannot write %s\n", options.jsonFile.c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app{"Transparent capture against the explicit proxy and against no proxy: HTTPS from a client "
                 "namespace to an origin namespace, for a covered and an uncovered host. Needs root."};
    app.add_option("--proxy-binary", options.proxyBinary, "The verdaquin binary")->capture_default_str();
    app.add_option("--seconds", options.seconds, "Measuring time per figure, split over the rounds")
        ->capture_default_str();
    app.add_option("--warmup", options.warmup, "Warm-up before each measurement, seconds")->capture_default_str();
    app.add_option("--rounds", options.rounds, "Rounds in which the three ways take turns")
        ->check(CLI::Range(1, 100))
        ->capture_default_str();
    app.add_option("--connections", options.connections, "Keep-alive connections for the GETs")
        ->check(CLI::Range(1, 1000))
        ->capture_default_str();
    app.add_option("--download-mib", options.downloadMiB, "Size of each download")->capture_default_str();
    app.add_option("--origin-threads", options.originThreads, "Event loops of the origin")->capture_default_str();
    app.add_option("--link-mtu", options.linkMTU,
                   "MTU of the link between the namespaces (default 1500, as on a real interface); a captured "
                   "client's segments are sized for it, an explicit client's for loopback")
        ->check(CLI::Range(576u, 65535u));
    app.add_option("--json", options.jsonFile, "Also write the figures to this file as JSON");
    CLI11_PARSE(app, argc, argv);
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    std::signal(SIGPIPE, SIG_IGN);
    return runBench(options);
}
