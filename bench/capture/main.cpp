// verdaquin-capture-bench: what transparent capture costs a client that knows nothing of a proxy.
// Run as root. It makes two network namespaces joined by a veth pair at documentation addresses
// (192.0.2.1 for the client, 192.0.2.2 for the origin), forks the load tool's HTTPS origin into
// the origin namespace on 192.0.2.2:443, moves itself into the client namespace and there drives
// HTTPS to 192.0.2.2:443 in alternating rounds:
//   captured      `verdaquin run --transparent` running in the client namespace, for a host the
//                 rules do not cover (relayed straight to its destination) and for a covered host
//                 (intercepted; the engine reaches the origin through --connect-to and trusts it
//                 through --ca-file, the client trusts the proxy's root)
//   not captured  the same namespaces and hosts with verdaquin stopped and its table gone
// Figures: 1 KiB GETs on 32 keep-alive connections (requests/s, p50/p99 latency) and a 100 MiB
// download on one connection (MB/s), each with its ratio captured/not captured. Nothing leaves
// the two namespaces; they are removed at the end, on failure and on Ctrl-C.
//
// Threads: the client is one io_context on one thread, the origin one loop thread by default
// (--origin-threads), as in verdaquin-load.

#include <algorithm>
#include <atomic>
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
};

bool run(const std::vector<std::string>& argv) { return test::runCommand(argv, {}, 20s).exitCode == 0; }

// Two namespaces joined by a veth pair; removed (with everything in them) on destruction.
struct Namespaces {
    std::string client = "vqbc-" + std::to_string(::getpid());
    std::string origin = "vqbo-" + std::to_string(::getpid());
    std::string problem;

    Namespaces() {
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
        for (const auto& step : steps) {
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

// The verdaquin child of one captured phase.
struct Capture {
    std::unique_ptr<test::ChildProcess> process;
    int stop() {
        process->signal(SIGTERM);
        return process->wait(10s);
    }
};

std::optional<Capture> startCapture(const Options& options, const std::string& stateDir, const std::string& caFile) {
    Capture capture;
    // The client is this (root) process: the capture works for root.
    capture.process = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        options.proxyBinary, "run", "--transparent", "--capture-user", "root", "--verbose", "--state-dir", stateDir,
        "--listen", "127.0.0.1:0", "--no-rules-refresh", "--ca-file", caFile, "--connect-to",
        std::string(kCoveredHost) + ":443:" + kOriginAddress + ":443"});
    if (!capture.process->waitForOutput("capturing outbound TCP to port 443", 30s)) {
        std::fprintf(stderr, "verdaquin-capture-bench: capture did not start:\n%s\n", capture.process->output().c_str());
        return std::nullopt;
    }
    return capture;
}

double ratio(double captured, double plain) { return plain > 0 ? captured / plain : 0; }

// The four modes: each host captured and not.
enum Mode { uncoveredCaptured, coveredCaptured, uncoveredPlain, coveredPlain, modeCount };

struct ModeResults {
    Measurement get;
    Measurement download;
};

void printErrors(const char* what, const Measurement& m) {
    if (m.errors) std::printf("    %s: %llu errors, first: %s\n", what, static_cast<unsigned long long>(m.errors),
                              m.firstError.c_str());
}

int runBench(const Options& options) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "verdaquin-capture-bench: run it as root (it makes network namespaces and nftables rules)\n");
        return 2;
    }
    if (!run({"nft", "--version"}) || !run({"ip", "-V"})) {
        std::fprintf(stderr, "verdaquin-capture-bench: needs nft and ip (apt-get install nftables iproute2)\n");
        return 2;
    }
    if (::access(options.proxyBinary.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "verdaquin-capture-bench: no verdaquin at %s (use --proxy-binary)\n",
                     options.proxyBinary.c_str());
        return 2;
    }
    const auto warmup = std::chrono::milliseconds(static_cast<long>(options.warmup * 1000));
    const auto measure = std::chrono::milliseconds(static_cast<long>(options.seconds * 1000 / options.rounds));
    const Timing timing{warmup, measure};
    const auto limit = warmup + measure + 60s;

    Namespaces ns;
    if (!ns.problem.empty()) {
        std::fprintf(stderr, "verdaquin-capture-bench: %s\n", ns.problem.c_str());
        return 1;
    }
    test::TempDir directory;
    const std::string caFile = (directory.path() / "origin-ca.pem").string();
    const std::string stateDir = (directory.path() / "state").string();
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
    Emergency emergency{-1, ns.client, ns.origin};

    auto trustOrigin = clientContext();
    ca.addTrustTo(*trustOrigin);
    std::shared_ptr<asio::ssl::context> trustProxy; // once the first run has made its root
    const asio::ip::tcp::endpoint originEndpoint(asio::ip::make_address_v4(kOriginAddress), 443);
    Route routes[modeCount] = {
        {"uncovered, captured", originEndpoint, false, kUncoveredHost, trustOrigin.get()},
        {"covered, captured", originEndpoint, false, kCoveredHost, nullptr},
        {"uncovered, not captured", originEndpoint, false, kUncoveredHost, trustOrigin.get()},
        {"covered, not captured", originEndpoint, false, kCoveredHost, trustOrigin.get()},
    };
    std::shared_ptr<const RequestText> gets[modeCount] = {getRequest(kUncoveredHost), getRequest(kCoveredHost),
                                                          getRequest(kUncoveredHost), getRequest(kCoveredHost)};
    const std::uint64_t downloadBytes = options.downloadMiB << 20;

    std::printf("verdaquin-capture-bench: namespaces %s (client %s) and %s (origin %s:443); %.1f s per figure in %d "
                "rounds, %.1f s warm-up each; %d connections; %llu MiB download; %u cores; %s\n",
                ns.client.c_str(), kClientAddress, ns.origin.c_str(), kOriginAddress, options.seconds, options.rounds,
                options.warmup, options.connections, static_cast<unsigned long long>(options.downloadMiB),
                std::thread::hardware_concurrency(), options.proxyBinary.c_str());
    std::fflush(stdout);

    ClientLoop client;
    asio::io_context* io = &client.io;
    ModeResults results[modeCount];
    for (int round = 0; round < options.rounds && !stopRequested.load(); ++round) {
        const bool capturedFirst = round % 2 == 0;
        for (int phase = 0; phase < 2 && !stopRequested.load(); ++phase) {
            const bool captured = (phase == 0) == capturedFirst;
            std::optional<Capture> capture;
            if (captured) {
                capture = startCapture(options, stateDir, caFile);
                if (!capture) return 1;
                emergency.proxy = capture->process->pid();
                if (!captureTableExists()) {
                    std::fprintf(stderr, "verdaquin-capture-bench: capture started but its table is missing\n");
                    return 1;
                }
                if (!trustProxy) {
                    trustProxy = clientContext();
                    trustProxy->load_verify_file(stateDir + "/ca-cert.pem");
                    routes[coveredCaptured].tls = trustProxy.get();
                }
            } else if (captureTableExists()) {
                std::fprintf(stderr, "verdaquin-capture-bench: a capture table is present in the uncaptured phase\n");
                return 1;
            }
            const Mode first = captured ? uncoveredCaptured : uncoveredPlain;
            const Mode modes[2] = {first, static_cast<Mode>(first + 1)};
            // The probe's certificate check proves the path: the covered host captured answers
            // with the proxy's leaf (only its root is trusted), the others with the origin's.
            const std::size_t logBefore = capture ? capture->process->output().size() : 0;
            for (const Mode m : modes) {
                LoadConnection::Registry registry;
                const std::string problem = runOnClient(client, probe(io, &routes[m], gets[m], &registry), registry,
                                                        limit, emergency);
                if (!problem.empty()) {
                    std::fprintf(stderr, "verdaquin-capture-bench: %s does not work: %s\n%s\n", routes[m].name.c_str(),
                                 problem.c_str(), capture ? capture->process->output().c_str() : "");
                    return 1;
                }
            }
            if (capture) {
                // The uncovered host's flow went through the capture too (the verbose log names it).
                const std::string log = capture->process->output().substr(logBefore);
                if (log.find(std::string("-> ") + kOriginAddress + ":443 opened by") == std::string::npos) {
                    std::fprintf(stderr, "verdaquin-capture-bench: the probes were not captured:\n%s\n", log.c_str());
                    return 1;
                }
            }
            for (const Mode m : modes) {
                LoadConnection::Registry registry;
                add(results[m].get,
                    runOnClient(client, measureRequests(io, &routes[m], gets[m], options.connections, timing, &registry),
                                registry, limit, emergency));
            }
            for (const Mode m : modes) {
                LoadConnection::Registry registry;
                add(results[m].download,
                    runOnClient(client, measureDownload(io, &routes[m], downloadBytes, timing, &registry), registry,
                                limit + 120s, emergency));
            }
            if (capture) {
                const int code = capture->stop();
                emergency.proxy = -1;
                if (code != 0) std::fprintf(stderr, "verdaquin-capture-bench: verdaquin exited with %d\n", code);
                if (captureTableExists()) {
                    std::fprintf(stderr, "verdaquin-capture-bench: the capture table outlived verdaquin\n");
                    return 1;
                }
            }
        }
        std::printf("  round %d of %d done\n", round + 1, options.rounds);
        std::fflush(stdout);
    }
    if (stopRequested.load()) {
        std::fprintf(stderr, "verdaquin-capture-bench: interrupted\n");
        return 130;
    }

    std::printf("\n%-42s%16s%16s%10s\n", "", "not captured", "captured", "ratio");
    const struct {
        const char* host;
        Mode captured, plain;
    } pairs[] = {{"uncovered host (relayed)", uncoveredCaptured, uncoveredPlain},
                 {"covered host (intercepted)", coveredCaptured, coveredPlain}};
    char label[96];
    for (const auto& pair : pairs) {
        const Measurement& c = results[pair.captured].get;
        const Measurement& p = results[pair.plain].get;
        std::snprintf(label, sizeof label, "GET 1 KiB x%d, %s", options.connections, pair.host);
        std::printf("%s\n", label);
        std::printf("  %-40s%16.0f%16.0f%10.2f\n", "requests/s", p.requestsPerSecond(), c.requestsPerSecond(),
                    ratio(c.requestsPerSecond(), p.requestsPerSecond()));
        for (const double q : {50.0, 99.0}) {
            std::snprintf(label, sizeof label, "p%.0f latency (us)", q);
            std::printf("  %-40s%16.0f%16.0f%10.2f\n", label, p.latency.percentileMicros(q),
                        c.latency.percentileMicros(q), ratio(c.latency.percentileMicros(q), p.latency.percentileMicros(q)));
        }
        printErrors("captured", c);
        printErrors("not captured", p);
    }
    for (const auto& pair : pairs) {
        const Measurement& c = results[pair.captured].download;
        const Measurement& p = results[pair.plain].download;
        std::snprintf(label, sizeof label, "download %llu MiB, %s", static_cast<unsigned long long>(options.downloadMiB),
                      pair.host);
        std::printf("%s\n", label);
        std::printf("  %-40s%16.1f%16.1f%10.2f\n", "MB/s", p.megabytesPerSecond(), c.megabytesPerSecond(),
                    ratio(c.megabytesPerSecond(), p.megabytesPerSecond()));
        printErrors("captured", c);
        printErrors("not captured", p);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app{"Transparent capture against no capture: HTTPS from a client namespace that knows nothing of a "
                 "proxy to an origin namespace, for a covered and an uncovered host. Needs root."};
    app.add_option("--proxy-binary", options.proxyBinary, "The verdaquin binary")->capture_default_str();
    app.add_option("--seconds", options.seconds, "Measuring time per figure, split over the rounds")
        ->capture_default_str();
    app.add_option("--warmup", options.warmup, "Warm-up before each measurement, seconds")->capture_default_str();
    app.add_option("--rounds", options.rounds, "Rounds in which captured and not captured take turns")
        ->check(CLI::Range(1, 100))
        ->capture_default_str();
    app.add_option("--connections", options.connections, "Keep-alive connections for the GETs")
        ->check(CLI::Range(1, 1000))
        ->capture_default_str();
    app.add_option("--download-mib", options.downloadMiB, "Size of each download")->capture_default_str();
    app.add_option("--origin-threads", options.originThreads, "Event loops of the origin")->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    std::signal(SIGPIPE, SIG_IGN);
    return runBench(options);
}
