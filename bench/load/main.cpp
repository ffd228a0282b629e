// verdaquin-load: the end-to-end load tool. In one run it makes a throw-away CA, starts a fast
// HTTPS origin on 127.0.0.1, starts the verdaquin binary as a child pointed at that origin
// (--connect-to, --ca-file), and drives the same requests three ways side by side: straight to
// the origin, through the proxy intercepted (api.anthropic.com) and through the proxy spliced
// (www.example.org). Every figure is printed with its ratio to direct from the same run, then the
// proxy's memory (peak resident size under load, and the growth per held idle intercepted
// connection, measured on a second, fresh proxy), then routed API calls (a signed-in proxy whose
// routing proxy is the origin under another name, against a signed-out one sending the same
// calls to the origin) and PASS/MISS against the targets. For the keep-alive GETs it reads the
// proxy's CPU time (/proc/PID/stat) at the edges of each round's measuring window, for CPU per
// request intercepted against spliced; with --syscalls N it attaches strace -c -f to the proxy
// for exactly N GETs per mode and prints its system calls per request. Only
// loopback is used; the child and the temporary files are removed at the end.
//
// Threads: the client is one io_context run by one thread (every connection multiplexed on it,
// no locks, buffers reused per connection, responses parsed only for their framing), and the
// origin one loop thread by default (--origin-threads). On the 2-core machines we measure on,
// client and origin then take at most a core each when going direct, and leave the proxy's
// two loops as much CPU as a lean peer could: a heavier client would lower the proxied figures
// more than the direct ones and make the ratios look worse than the proxy is.

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <iostream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/load/LoadConnection.hpp"
#include "bench/load/LoadOrigin.hpp"
#include "bench/load/LoadScenarios.hpp"
#include "bench/load/MemorySampler.hpp"
#include "bench/load/ProcessUsage.hpp"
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

struct Options {
    std::string proxyBinary = VERDAQUIN_BINARY;
    double seconds = 3;
    double warmup = 1;
    int rounds = 3;
    int idleConnections = 1000;
    std::uint64_t downloadMiB = 100;
    int sseEvents = 20;
    double sseGapMs = 10;
    int handshakeConcurrency = 8;
    unsigned originThreads = 1;
    /// Measurements to run (names as in kMeasurementNames); all when empty.
    std::vector<std::string> only;
    /// Extra arguments for `verdaquin run` (to compare its settings).
    std::vector<std::string> proxyArguments;
    /// Requests per mode under strace to count the proxy's system calls; none when 0.
    std::uint64_t syscallRequests = 0;

    bool runs(const std::string& name) const {
        return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
    }
};

const std::vector<std::string> kMeasurementNames = {"get1",      "get32", "post32", "download",
                                                    "sse",       "handshake", "idle", "routed"};

constexpr const char* kInterceptedHost = "api.anthropic.com";
constexpr const char* kSplicedHost = "www.example.org";
// The routing proxy of the routed measurement: the local origin again, under another name.
constexpr const char* kRouterHost = "router.verdaquin.test";

// The client's event loop and its thread; stopped (and its pending work dropped) on destruction.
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

// What to clean up if the client itself hangs and the process has to leave at once.
struct Emergency {
    pid_t proxy = -1;
    std::filesystem::path directory;
};

// Runs `work` on the client loop and waits for it. Past `limit`, or on Ctrl-C, it closes the
// measurement's connections so the coroutines end; if even that does not end them, the process
// removes what it made and leaves.
template <typename T>
T runOnClient(ClientLoop& client, asio::awaitable<T> work, LoadConnection::Registry& registry,
              std::chrono::milliseconds limit, const Emergency& emergency) {
    std::future<T> done = asio::co_spawn(client.io, std::move(work), asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<std::chrono::steady_clock::time_point> abortedAt;
    while (done.wait_for(100ms) != std::future_status::ready) {
        const auto now = std::chrono::steady_clock::now();
        if (!abortedAt && (stopRequested.load() || now > deadline)) {
            if (!stopRequested.load()) std::cerr << "verdaquin-load: a measurement overran; closing its connections\n";
            asio::post(client.io, [&registry] { registry.abortAll(); });
            abortedAt = now;
        } else if (abortedAt && now > *abortedAt + 10s) {
            std::cerr << "verdaquin-load: the client does not stop; leaving\n";
            if (emergency.proxy > 0) ::kill(emergency.proxy, SIGKILL);
            std::error_code ignored;
            std::filesystem::remove_all(emergency.directory, ignored);
            std::_Exit(1);
        }
    }
    return done.get();
}

// One request of each kind on one new connection: shows the route works (and, through the
// certificate check, that the host was intercepted or spliced as expected) before measuring.
asio::awaitable<std::string> probe(asio::io_context* io, const Route* route,
                                   std::shared_ptr<const RequestText> get, std::shared_ptr<const RequestText> post,
                                   LoadConnection::Registry* registry) {
    std::string problem;
    try {
        LoadConnection connection(*io, *route, registry);
        co_await connection.open();
        for (const auto& request : {get, post}) {
            const auto response = co_await connection.exchange(asio::buffer(request->bytes), nullptr);
            if (response.status != 200 || response.bodyBytes != request->expectedBodyBytes) {
                problem = "status " + std::to_string(response.status) + " with " +
                          std::to_string(response.bodyBytes) + " body bytes for " +
                          request->bytes.substr(0, request->bytes.find('\r'));
                break;
            }
        }
    } catch (const std::exception& e) {
        problem = e.what();
    }
    co_return problem;
}

rlim_t raiseDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

std::shared_ptr<RequestText> getRequest(const std::string& host) {
    auto r = std::make_shared<RequestText>();
    r->bytes = "GET /1k HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: verdaquin-load\r\nAccept: */*\r\n\r\n";
    r->expectedBodyBytes = 1024;
    return r;
}

std::shared_ptr<RequestText> postRequest(const std::string& host, std::size_t bodyBytes) {
    auto r = std::make_shared<RequestText>();
    r->bytes = "POST /echo-size HTTP/1.1\r\nHost: " + host +
               "\r\nUser-Agent: verdaquin-load\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
               std::to_string(bodyBytes) + "\r\n\r\n" + std::string(bodyBytes, 'p');
    r->expectedBodyBytes = std::to_string(bodyBytes).size();
    return r;
}

// An API call the built-in rules route: POST /v1/messages with a 1 KiB body.
std::shared_ptr<RequestText> messagesRequest(const std::string& host) {
    auto r = std::make_shared<RequestText>();
    const std::string body = "{\"model\":\"load\",\"prompt\":\"" + std::string(1024 - 30, 'm') + "\"}";
    r->bytes = "POST /v1/messages HTTP/1.1\r\nHost: " + host +
               "\r\nUser-Agent: verdaquin-load\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    r->expectedBodyBytes = 1024;
    return r;
}

// A signed-in device as the proxy finds it in its state directory: a token valid for years, so
// no sign-in service is needed.
void writeSession(const std::filesystem::path& stateDir) {
    std::filesystem::create_directories(stateDir);
    std::ofstream out(stateDir / "session.json");
    out << "{\"apiBase\":\"https:\\/\\/platform.verdaquin.ai\\/api\\/us1\\/\",\"email\":\"load@example.com\","
           "\"refreshCredential\":\"load-refresh\",\"region\":\"us1\",\"token\":\"load-token\","
           "\"tokenExpiresAt\":\"2099-01-01T00:00:00Z\"}";
    std::filesystem::permissions(stateDir / "session.json", std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_write);
}

std::shared_ptr<asio::ssl::context> clientContext() {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    context->set_verify_mode(asio::ssl::verify_peer);
    static const unsigned char alpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(context->native_handle(), alpn, sizeof alpn - 1);
    return context;
}

// Adds one round's figures to the total over all rounds.
void add(Measurement& total, const Measurement& part) {
    total.seconds += part.seconds;
    total.completed += part.completed;
    total.bytes += part.bytes;
    if (part.errors && total.firstError.empty()) total.firstError = part.firstError;
    total.errors += part.errors;
    total.originConnections += part.originConnections;
    total.proxyCpuSeconds += part.proxyCpuSeconds;
    total.latency.nanoseconds.insert(total.latency.nanoseconds.end(), part.latency.nanoseconds.begin(),
                                     part.latency.nanoseconds.end());
}

void add(EventMeasurement& total, const EventMeasurement& part) {
    add(total.streams, part.streams);
    total.gaps.nanoseconds.insert(total.gaps.nanoseconds.end(), part.gaps.nanoseconds.begin(),
                                  part.gaps.nanoseconds.end());
}

struct ModeResults {
    Measurement get1;
    Measurement get32;
    Measurement post32;
    Measurement download;
    EventMeasurement events;
    Measurement handshakes;
};

struct IdleResult {
    int wanted = 0;
    std::uint64_t failed = 0;
    std::size_t held = 0;
    std::uint64_t answeredAfter = 0;
    long beforeKiB = 0;
    long afterKiB = 0;
    double perConnectionKiB() const {
        return held ? static_cast<double>(afterKiB - beforeKiB) / static_cast<double>(held) : 0;
    }
};

std::string format(const char* pattern, double a, double b = 0) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, a, b);
    return text;
}

enum class Compare { rate, latency, delta, none };

std::string cell(double value, double direct, Compare compare, bool isDirect, std::uint64_t errors) {
    std::string out;
    if (isDirect || direct <= 0 || compare == Compare::none) {
        out = format("%.0f", value);
    } else if (compare == Compare::rate) {
        out = format("%.0f (%.2f)", value, value / direct);
    } else if (compare == Compare::latency) {
        out = format("%.0f (x%.1f)", value, value / direct);
    } else {
        out = format("%.0f (%+.0f)", value, value - direct);
    }
    if (errors) out += " !" + std::to_string(errors);
    return out;
}

struct Row {
    std::string label;
    std::string unit;
    Compare compare;
    double values[3];
    std::uint64_t errors[3];
};

void printTable(const std::vector<Row>& rows) {
    std::printf("%-34s%-10s%18s%24s%24s\n", "", "", "direct", "intercepted", "spliced");
    for (const auto& row : rows) {
        std::printf("%-34s%-10s", row.label.c_str(), row.unit.c_str());
        for (int m = 0; m < 3; ++m)
            std::printf(m == 0 ? "%18s" : "%24s",
                        cell(row.values[m], row.values[0], row.compare, m == 0, row.errors[m]).c_str());
        std::printf("\n");
    }
}

struct Target {
    std::string what;
    double value;
    double bound;
    bool atMost; // value must stay at or below the bound (else at or above)
    std::string unit;
    std::uint64_t errors;
    std::string measurement; // which --only name it needs ("" for always)
};

// One verdaquin child with its port and memory samples.
struct ProxyUnderTest {
    std::unique_ptr<test::ChildProcess> process;
    std::unique_ptr<MemorySampler> memory;
    std::uint16_t port = 0;
    long startKiB = 0;
    std::size_t logStart = 0;

    /// What it printed after its start-up banner.
    std::string logSinceStart() const { return process->output().substr(logStart); }
    /// SIGTERM and wait; the exit code (-1: killed by a signal or still running after 10 s).
    int stop() {
        memory.reset();
        process->signal(SIGTERM);
        return process->wait(10s);
    }
};

// Starts `verdaquin run` against the origin; the child inherits the raised descriptor limit
// along with everything else. Nothing when it does not come up (its output is printed).
std::optional<ProxyUnderTest> startProxy(const Options& options, const std::string& stateDir,
                                         const std::string& caFile, std::uint16_t originPort,
                                         const std::vector<std::string>& extraArguments = {}) {
    const std::string origin = ":443:127.0.0.1:" + std::to_string(originPort);
    ProxyUnderTest proxy;
    std::vector<std::string> arguments{
        options.proxyBinary, "run", "--state-dir", stateDir, "--listen", "127.0.0.1:0", "--no-rules-refresh",
        "--ca-file", caFile, "--connect-to", kInterceptedHost + origin, "--connect-to", kSplicedHost + origin};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    arguments.insert(arguments.end(), options.proxyArguments.begin(), options.proxyArguments.end());
    proxy.process = std::make_unique<test::ChildProcess>(std::move(arguments));
    const auto listening = proxy.process->waitForOutput("engine listening on 127.0.0.1:", 30s);
    if (!listening) {
        std::fprintf(stderr, "verdaquin-load: the proxy did not start:\n%s\n", proxy.process->output().c_str());
        return std::nullopt;
    }
    proxy.port = static_cast<std::uint16_t>(std::stoi(listening->substr(listening->rfind(':') + 1)));
    proxy.memory = std::make_unique<MemorySampler>(proxy.process->pid(), 20ms);
    proxy.startKiB = proxy.memory->currentKiB();
    // The usage banner follows the listening line; what the proxy logs after it is news.
    proxy.process->waitForOutput("Stop with Ctrl-C.", 3s);
    proxy.logStart = proxy.process->output().size();
    return proxy;
}

// Prints the first lines of `log` under `title`, if there are any.
void printLog(const char* title, const std::string& log) {
    std::size_t lines = 0, shown = 0;
    for (std::size_t at = 0; at < log.size();) {
        const auto end = std::min(log.find('\n', at), log.size());
        const std::string line = log.substr(at, end - at);
        if (!line.empty()) {
            ++lines;
            if (shown < 8) {
                if (shown == 0) std::printf("\n%s\n", title);
                std::printf("  %s\n", line.c_str());
                ++shown;
            }
        }
        at = end + 1;
    }
    if (lines > shown) std::printf("  ... %zu lines in all\n", lines);
}

// Microseconds of proxy CPU per request completed in a measuring window.
double cpuMicrosPerRequest(const Measurement& m) {
    return m.completed ? m.proxyCpuSeconds * 1e6 / static_cast<double>(m.completed) : 0;
}

// The proxy's CPU per keep-alive GET, intercepted against spliced; `rounds[mode]` holds each
// round's figure (0 intercepted, 1 spliced), which pairs the modes that ran side by side.
void printCpuLine(const char* label, const Measurement& intercepted, const Measurement& spliced,
                  const std::vector<double> (&rounds)[2]) {
    const double i = cpuMicrosPerRequest(intercepted), s = cpuMicrosPerRequest(spliced);
    std::printf("  %-28s intercepted %7.1f us  spliced %7.1f us  intercepted/spliced %.2f (rounds:", label, i, s,
                s > 0 ? i / s : 0);
    for (std::size_t r = 0; r < rounds[0].size() && r < rounds[1].size(); ++r)
        std::printf(" %.2f", rounds[1][r] > 0 ? rounds[0][r] / rounds[1][r] : 0);
    std::printf(")\n");
}

// The proxy's system calls over a fixed number of requests of one mode.
struct SyscallResult {
    Measurement requests;
    SyscallSummary summary;
    std::string problem;
    double perRequest(std::uint64_t calls) const {
        return requests.completed ? static_cast<double>(calls) / static_cast<double>(requests.completed) : 0;
    }
};

// Counts the proxy's system calls over exactly `count` keep-alive GETs on 32 connections. The
// connections are opened and used once before strace attaches, so handshakes stay out of it.
SyscallResult countSyscalls(ClientLoop& client, const Route& route, std::shared_ptr<const RequestText> get,
                            std::uint64_t count, pid_t proxyPid, const std::filesystem::path& summaryFile,
                            std::chrono::milliseconds limit, const Emergency& emergency) {
    SyscallResult result;
    LoadConnection::Registry registry;
    std::vector<std::unique_ptr<LoadConnection>> held;
    const std::uint64_t failed =
        runOnClient(client, openHeld(&client.io, &route, get, 32, 32, &registry, &held), registry, limit, emergency);
    if (failed > 0) {
        result.problem = std::to_string(failed) + " of 32 connections failed to open";
    } else {
        SyscallTracer tracer(proxyPid, summaryFile);
        result.problem = tracer.attach(10s);
        if (result.problem.empty()) {
            result.requests =
                runOnClient(client, measureCount(&client.io, get, count, &held), registry, limit, emergency);
            result.summary = tracer.stop(result.problem);
        }
    }
    runOnClient(client, releaseHeld(&held), registry, limit, emergency);
    return result;
}

void printSyscalls(const SyscallResult (&results)[2], std::uint64_t count) {
    std::printf("\nproxy system calls per GET 1 KiB at 32 connections (strace -c -f, all threads, over %llu "
                "requests per mode; tracing slows the proxy down):\n",
                static_cast<unsigned long long>(count));
    const char* names[] = {"intercepted", "spliced"};
    for (int m = 0; m < 2; ++m) {
        const SyscallResult& r = results[m];
        if (r.summary.counts.empty()) {
            std::printf("  %-12s not counted: %s\n", names[m], r.problem.c_str());
            continue;
        }
        std::printf("  %-12s %6.2f per request (%llu calls, %llu requests in %.1f s%s%s)\n    top:", names[m],
                    r.perRequest(r.summary.totalCalls()), static_cast<unsigned long long>(r.summary.totalCalls()),
                    static_cast<unsigned long long>(r.requests.completed), r.requests.seconds,
                    r.requests.errors ? (", !" + std::to_string(r.requests.errors) + ": ").c_str() : "",
                    r.requests.errors ? r.requests.firstError.c_str() : "");
        for (std::size_t c = 0; c < r.summary.counts.size() && c < 8; ++c)
            std::printf(" %s %.2f", r.summary.counts[c].name.c_str(), r.perRequest(r.summary.counts[c].calls));
        std::printf("\n");
    }
}

int run(const Options& options) {
    // Each measurement is split into rounds in which the modes take turns, so that drift in the
    // machine's speed (other tenants, frequency changes) hits every mode alike. The first round
    // warms up fully (leaf, upstream pool, allocator); later ones only reopen their connections.
    const auto warmup = std::chrono::milliseconds(static_cast<long>(options.warmup * 1000));
    const auto measure =
        std::chrono::milliseconds(static_cast<long>(options.seconds * 1000 / options.rounds));
    const Timing firstRound{warmup, measure};
    const Timing laterRound{std::min<std::chrono::milliseconds>(warmup, 250ms), measure};
    const auto timingOf = [&](int round) { return round == 0 ? firstRound : laterRound; };
    const auto limit = warmup + measure + 60s;

    const rlim_t descriptors = raiseDescriptorLimit(static_cast<rlim_t>(options.idleConnections) * 3 + 4096);
    int idleConnections = options.idleConnections;
    if (static_cast<rlim_t>(idleConnections) * 2 + 512 > descriptors) {
        idleConnections = static_cast<int>((descriptors - 512) / 2);
        std::fprintf(stderr, "verdaquin-load: only %lu descriptors; holding %d idle connections\n",
                     static_cast<unsigned long>(descriptors), idleConnections);
    }
    if (::access(options.proxyBinary.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "verdaquin-load: no proxy binary at %s (use --proxy-binary)\n", options.proxyBinary.c_str());
        return 1;
    }

    test::TempDir directory;
    const std::string caFile = (directory.path() / "origin-ca.pem").string();
    const std::string stateDir = (directory.path() / "state").string();
    test::TestCA ca("Verdaquin Load Root");
    ca.writeCA(caFile);
    LoadOrigin origin(test::TestCA::contextFor(ca.issueServer({kInterceptedHost, kSplicedHost, kRouterHost}), {"http/1.1"}),
                      options.originThreads);

    auto started = startProxy(options, stateDir, caFile, origin.port());
    if (!started) return 1;
    ProxyUnderTest proxy = std::move(*started);
    Emergency emergency{proxy.process->pid(), directory.path()};
    const auto proxyPort = proxy.port;

    auto trustOrigin = clientContext();
    ca.addTrustTo(*trustOrigin);
    auto trustProxy = clientContext();
    trustProxy->load_verify_file(stateDir + "/ca-cert.pem");

    const auto loopback = asio::ip::make_address_v4("127.0.0.1");
    const std::vector<Route> routes = {
        {"direct", {loopback, origin.port()}, false, kInterceptedHost, trustOrigin.get()},
        {"intercepted", {loopback, proxyPort}, true, kInterceptedHost, trustProxy.get()},
        {"spliced", {loopback, proxyPort}, true, kSplicedHost, trustOrigin.get()},
    };
    std::vector<std::shared_ptr<const RequestText>> gets, posts;
    for (const auto& route : routes) {
        gets.push_back(getRequest(route.host));
        posts.push_back(postRequest(route.host, 64 * 1024));
    }

    std::printf("verdaquin-load: %.1f s per measurement in %d rounds after %.1f s warm-up; %u cores; "
                "client 1 thread, origin %u thread(s); proxy pid %d on port %u (%s); descriptor limit %lu "
                "(the proxy's too)\n",
                options.seconds, options.rounds, options.warmup, std::thread::hardware_concurrency(),
                options.originThreads, static_cast<int>(proxy.process->pid()), proxyPort,
                options.proxyBinary.c_str(), static_cast<unsigned long>(descriptors));
    std::fflush(stdout);

    ClientLoop client;
    asio::io_context* io = &client.io;
    for (std::size_t m = 0; m < routes.size(); ++m) {
        LoadConnection::Registry registry;
        const std::string problem =
            runOnClient(client, probe(io, &routes[m], gets[m], posts[m], &registry), registry, limit, emergency);
        if (!problem.empty()) {
            std::fprintf(stderr, "verdaquin-load: %s route does not work: %s\nproxy output:\n%s\n",
                         routes[m].name.c_str(), problem.c_str(), proxy.process->output().c_str());
            return 1;
        }
    }

    ModeResults results[3];
    // Proxy CPU per request in each round of get1 and get32, intercepted and spliced.
    std::vector<double> cpuRounds[2][2];
    const std::uint64_t downloadBytes = options.downloadMiB << 20;
    const auto gapMicros = static_cast<std::int64_t>(options.sseGapMs * 1000);
    // The keep-alive request measurements (steps 0 to 2): where the figures go, what is sent and on
    // how many connections.
    struct RequestLoad {
        Measurement ModeResults::*result;
        const std::vector<std::shared_ptr<const RequestText>>* requests;
        int connections;
    };
    const RequestLoad requestLoads[] = {
        {&ModeResults::get1, &gets, 1}, {&ModeResults::get32, &gets, 32}, {&ModeResults::post32, &posts, 32}};
    for (int step = 0; step < 6 && !stopRequested.load(); ++step) {
        if (!options.runs(kMeasurementNames[static_cast<std::size_t>(step)])) continue;
        for (int round = 0; round < options.rounds && !stopRequested.load(); ++round) {
            for (std::size_t m = 0; m < routes.size() && !stopRequested.load(); ++m) {
                const Timing timing = timingOf(round);
                LoadConnection::Registry registry;
                const Route* route = &routes[m];
                ModeResults& r = results[m];
                const std::uint64_t acceptedBefore = origin.acceptedConnections();
                Measurement* counted = nullptr;
                switch (step) {
                case 0:
                case 1:
                case 2: {
                    const RequestLoad& load = requestLoads[step];
                    counted = &(r.*load.result);
                    // The proxy's CPU is read for the GETs through it.
                    const pid_t cpuOf = step < 2 && m > 0 ? proxy.process->pid() : 0;
                    const Measurement part = runOnClient(client,
                                                         measureRequests(io, route, (*load.requests)[m],
                                                                         load.connections, timing, &registry, cpuOf),
                                                         registry, limit, emergency);
                    add(*counted, part);
                    if (cpuOf) cpuRounds[step][m - 1].push_back(cpuMicrosPerRequest(part));
                    break;
                }
                case 3:
                    counted = &r.download;
                    add(r.download,
                        runOnClient(client, measureDownload(io, route, downloadBytes, timing, &registry),
                                    registry, limit + 120s, emergency));
                    break;
                case 4:
                    counted = &r.events.streams;
                    add(r.events,
                        runOnClient(client,
                                    measureEvents(io, route, options.sseEvents, gapMicros, timing, &registry),
                                    registry, limit + 60s, emergency));
                    break;
                case 5:
                    counted = &r.handshakes;
                    add(r.handshakes,
                        runOnClient(client,
                                    measureNewConnections(io, route, gets[m], options.handshakeConcurrency,
                                                          timing, &registry),
                                    registry, limit, emergency));
                    break;
                }
                if (counted) counted->originConnections += origin.acceptedConnections() - acceptedBefore;
            }
        }
    }
    if (stopRequested.load()) {
        std::fprintf(stderr, "verdaquin-load: interrupted\n");
        return 130;
    }
    const long peakKiB = proxy.memory->peakKiB();
    SyscallResult syscalls[2];
    if (options.syscallRequests > 0) {
        const auto tracedLimit = limit + std::chrono::milliseconds(options.syscallRequests * 5);
        for (int m = 0; m < 2 && !stopRequested.load(); ++m)
            syscalls[m] = countSyscalls(client, routes[static_cast<std::size_t>(m) + 1], gets[static_cast<std::size_t>(m) + 1],
                                        options.syscallRequests, proxy.process->pid(),
                                        directory.path() / ("strace-" + routes[static_cast<std::size_t>(m) + 1].name + ".txt"),
                                        tracedLimit, emergency);
    }
    const int loadExitCode = proxy.stop();
    const std::string loadLog = proxy.logSinceStart();

    // Idle connections are held by a second, fresh proxy (same state, so the same root): the
    // heap of the first one is full of memory freed by the measurements, which new connections
    // would reuse, hiding what they cost.
    IdleResult idle;
    idle.wanted = idleConnections;
    long idleStartKiB = 0, idlePeakKiB = 0;
    std::string idleLog;
    int idleExitCode = 0;
    if (options.runs("idle")) {
        auto fresh = startProxy(options, stateDir, caFile, origin.port());
        if (!fresh) return 1;
        ProxyUnderTest& idleProxy = *fresh;
        emergency.proxy = idleProxy.process->pid();
        const Route intercepted{"intercepted", {loopback, idleProxy.port}, true, kInterceptedHost, trustProxy.get()};
        LoadConnection::Registry registry;
        std::vector<std::unique_ptr<LoadConnection>> held;
        // A few connections first, so the leaf, the upstream pool and the allocator are warm.
        runOnClient(client, openHeld(io, &intercepted, gets[1], 8, 8, &registry, &held), registry, limit, emergency);
        runOnClient(client, releaseHeld(&held), registry, limit, emergency);
        std::this_thread::sleep_for(300ms);
        idle.beforeKiB = idleProxy.memory->currentKiB();
        idle.failed = runOnClient(client, openHeld(io, &intercepted, gets[1], idleConnections, 32, &registry, &held),
                                  registry, limit, emergency);
        idle.held = held.size();
        std::this_thread::sleep_for(500ms);
        idle.afterKiB = idleProxy.memory->currentKiB();
        idle.answeredAfter = runOnClient(client, requestOnEach(io, gets[1], 32, &held), registry, limit, emergency);
        runOnClient(client, releaseHeld(&held), registry, limit, emergency);
        idleStartKiB = idleProxy.startKiB;
        idlePeakKiB = idleProxy.memory->peakKiB();
        idleExitCode = idleProxy.stop();
        idleLog = idleProxy.logSinceStart();
    }

    // Routed API calls: two fresh proxies with the same settings, one signed in (its requests go
    // through the routing proxy) and one signed out (the same requests go to the origin), taking
    // turns so that drift in the machine's load hits both alike.
    Measurement routedDirect, routedVia;
    std::uint64_t routerReceived = 0;
    std::string routedLog;
    if (options.runs("routed")) {
        const std::string routerConnect = std::string(kRouterHost) + ":443:127.0.0.1:" + std::to_string(origin.port());
        const std::vector<std::string> routedArguments = {"--proxy-base", "https://" + std::string(kRouterHost),
                                                          "--connect-to", routerConnect};
        const std::string signedOutState = (directory.path() / "signed-out-state").string();
        const std::string signedInState = (directory.path() / "signed-in-state").string();
        writeSession(signedInState);
        auto signedOut = startProxy(options, signedOutState, caFile, origin.port(), routedArguments);
        auto signedIn = startProxy(options, signedInState, caFile, origin.port(), routedArguments);
        if (!signedOut || !signedIn) return 1;
        auto trustSignedOut = clientContext();
        trustSignedOut->load_verify_file(signedOutState + "/ca-cert.pem");
        auto trustSignedIn = clientContext();
        trustSignedIn->load_verify_file(signedInState + "/ca-cert.pem");
        const Route viaOrigin{"direct through the proxy", {loopback, signedOut->port}, true, kInterceptedHost,
                              trustSignedOut.get()};
        const Route viaRouter{"routed", {loopback, signedIn->port}, true, kInterceptedHost, trustSignedIn.get()};
        const auto call = messagesRequest(kInterceptedHost);
        for (int round = 0; round < options.rounds && !stopRequested.load(); ++round) {
            const Timing timing = timingOf(round);
            LoadConnection::Registry registry;
            emergency.proxy = signedOut->process->pid();
            add(routedDirect,
                runOnClient(client, measureRequests(io, &viaOrigin, call, 32, timing, &registry), registry,
                            limit, emergency));
            emergency.proxy = signedIn->process->pid();
            const std::uint64_t before = origin.routedRequests();
            add(routedVia, runOnClient(client, measureRequests(io, &viaRouter, call, 32, timing, &registry),
                                       registry, limit, emergency));
            routerReceived += origin.routedRequests() - before;
        }
        signedOut->stop();
        signedIn->stop();
        routedLog = signedOut->logSinceStart() + signedIn->logSinceStart();
    }

    // Table.
    auto rowOf = [&](std::string label, std::string unit, Compare compare, auto value, auto errors) {
        Row row{std::move(label), std::move(unit), compare, {}, {}};
        for (int m = 0; m < 3; ++m) {
            row.values[m] = value(results[m]);
            row.errors[m] = errors(results[m]);
        }
        return row;
    };
    auto errorsOf = [](Measurement ModeResults::*field) {
        return [field](const ModeResults& r) { return (r.*field).errors; };
    };
    auto rate = [](Measurement ModeResults::*field) {
        return [field](const ModeResults& r) { return (r.*field).requestsPerSecond(); };
    };
    auto percentile = [](Measurement ModeResults::*field, double p) {
        return [field, p](const ModeResults& r) { return (r.*field).latency.percentileMicros(p); };
    };
    auto noErrors = [](const ModeResults&) { return std::uint64_t{0}; };
    auto originConnections = [](Measurement ModeResults::*field) {
        return [field](const ModeResults& r) { return static_cast<double>((r.*field).originConnections); };
    };
    auto eventErrors = [](const ModeResults& r) { return r.events.streams.errors; };
    const std::string handshakeLabel =
        "new TLS connection per GET x" + std::to_string(options.handshakeConcurrency);
    const std::string gapLabel = "SSE event gaps (" + format("%g", options.sseGapMs) + " ms sent)";
    std::vector<Row> rows = {
        rowOf("GET 1 KiB, 1 connection", "req/s", Compare::rate, rate(&ModeResults::get1), errorsOf(&ModeResults::get1)),
        rowOf("", "p50 us", Compare::latency, percentile(&ModeResults::get1, 50), noErrors),
        rowOf("", "p99 us", Compare::latency, percentile(&ModeResults::get1, 99), noErrors),
        rowOf("", "origin conns", Compare::none, originConnections(&ModeResults::get1), noErrors),
        rowOf("GET 1 KiB, 32 connections", "req/s", Compare::rate, rate(&ModeResults::get32),
              errorsOf(&ModeResults::get32)),
        rowOf("", "p50 us", Compare::latency, percentile(&ModeResults::get32, 50), noErrors),
        rowOf("", "p99 us", Compare::latency, percentile(&ModeResults::get32, 99), noErrors),
        rowOf("", "origin conns", Compare::none, originConnections(&ModeResults::get32), noErrors),
        rowOf("POST 64 KiB, 32 connections", "req/s", Compare::rate, rate(&ModeResults::post32),
              errorsOf(&ModeResults::post32)),
        rowOf("", "p50 us", Compare::latency, percentile(&ModeResults::post32, 50), noErrors),
        rowOf("", "p99 us", Compare::latency, percentile(&ModeResults::post32, 99), noErrors),
        rowOf("", "origin conns", Compare::none, originConnections(&ModeResults::post32), noErrors),
        rowOf("GET " + std::to_string(options.downloadMiB) + " MiB, 1 connection", "MB/s", Compare::rate,
              [](const ModeResults& r) { return r.download.megabytesPerSecond(); }, errorsOf(&ModeResults::download)),
        rowOf("SSE first event, 1 connection", "p50 us", Compare::delta,
              [](const ModeResults& r) { return r.events.streams.latency.percentileMicros(50); }, eventErrors),
        rowOf("", "p99 us", Compare::delta,
              [](const ModeResults& r) { return r.events.streams.latency.percentileMicros(99); }, noErrors),
        rowOf(gapLabel, "p50 us", Compare::delta, [](const ModeResults& r) { return r.events.gaps.percentileMicros(50); },
              noErrors),
        rowOf("", "p99 us", Compare::delta, [](const ModeResults& r) { return r.events.gaps.percentileMicros(99); },
              noErrors),
        rowOf(handshakeLabel, "req/s", Compare::rate, rate(&ModeResults::handshakes), errorsOf(&ModeResults::handshakes)),
        rowOf("", "p50 us", Compare::latency, percentile(&ModeResults::handshakes, 50), noErrors),
        rowOf("", "origin conns", Compare::none, originConnections(&ModeResults::handshakes), noErrors),
    };
    std::printf("\n");
    printTable(rows);
    std::printf("(ratio to direct in brackets: rates as a fraction, latencies as a multiple, SSE as a "
                "difference in us; !N = N errors;\n origin conns = connections the origin accepted during the "
                "measurement, warm-up included)\n");

    std::printf("\nproxy resident memory during the measurements above: %.1f MiB after start, %.1f MiB peak "
                "(sampled every 20 ms)\n",
                static_cast<double>(proxy.startKiB) / 1024, static_cast<double>(peakKiB) / 1024);
    if (options.runs("idle"))
        std::printf("idle intercepted connections (a fresh proxy, %.1f MiB after start, %.1f MiB peak): %zu of %d "
                    "held (%llu answered again after the pause), resident %.1f -> %.1f MiB: %.1f KiB each\n",
                    static_cast<double>(idleStartKiB) / 1024, static_cast<double>(idlePeakKiB) / 1024, idle.held,
                    idle.wanted, static_cast<unsigned long long>(idle.answeredAfter),
                    static_cast<double>(idle.beforeKiB) / 1024, static_cast<double>(idle.afterKiB) / 1024,
                    idle.perConnectionKiB());

    if (options.runs("get1") || options.runs("get32")) {
        std::printf("\nproxy CPU per request (utime+stime from /proc/PID/stat over each round's measuring window):\n");
        if (options.runs("get1"))
            printCpuLine("GET 1 KiB, 1 connection", results[1].get1, results[2].get1, cpuRounds[0]);
        if (options.runs("get32"))
            printCpuLine("GET 1 KiB, 32 connections", results[1].get32, results[2].get32, cpuRounds[1]);
    }
    if (options.syscallRequests > 0) printSyscalls(syscalls, options.syscallRequests);

    if (options.runs("routed")) {
        std::printf("\nrouted API calls, POST 1 KiB x32 (two fresh proxies, taking turns):\n");
        std::printf("  %-34s %8.0f req/s  p50 %6.0f us  p99 %6.0f us%s\n", "direct through the proxy (signed out)",
                    routedDirect.requestsPerSecond(), routedDirect.latency.percentileMicros(50),
                    routedDirect.latency.percentileMicros(99),
                    routedDirect.errors ? ("  !" + std::to_string(routedDirect.errors) + ": " + routedDirect.firstError).c_str() : "");
        std::printf("  %-34s %8.0f req/s  p50 %6.0f us  p99 %6.0f us  (%.2f)%s\n", "routed (signed in)",
                    routedVia.requestsPerSecond(), routedVia.latency.percentileMicros(50),
                    routedVia.latency.percentileMicros(99),
                    routedDirect.requestsPerSecond() > 0 ? routedVia.requestsPerSecond() / routedDirect.requestsPerSecond() : 0,
                    routedVia.errors ? ("  !" + std::to_string(routedVia.errors) + ": " + routedVia.firstError).c_str() : "");
        std::printf("  the routing proxy received %llu requests while the routed ones ran (%llu completed in the "
                    "measuring windows)\n",
                    static_cast<unsigned long long>(routerReceived), static_cast<unsigned long long>(routedVia.completed));
    }

    // Errors, if any, with the first one of each measurement.
    const char* stepNames[] = {"GET 1 KiB x1", "GET 1 KiB x32", "POST 64 KiB x32", "download", "SSE", "new TLS"};
    for (int m = 0; m < 3; ++m) {
        const Measurement* all[] = {&results[m].get1,     &results[m].get32,          &results[m].post32,
                                    &results[m].download, &results[m].events.streams, &results[m].handshakes};
        for (int s = 0; s < 6; ++s)
            if (all[s]->errors)
                std::printf("errors: %s %s: %llu, first: %s\n", routes[m].name.c_str(), stepNames[s],
                            static_cast<unsigned long long>(all[s]->errors), all[s]->firstError.c_str());
    }

    auto ratio = [](double value, double direct) { return direct > 0 ? value / direct : 0; };
    const ModeResults& d = results[0];
    const ModeResults& i = results[1];
    const ModeResults& s = results[2];
    const std::vector<Target> targets = {
        {"intercepted GET 1 KiB x32 req/s", ratio(i.get32.requestsPerSecond(), d.get32.requestsPerSecond()), 0.33,
         false, "", i.get32.errors, "get32"},
        {"intercepted POST 64 KiB x32 req/s", ratio(i.post32.requestsPerSecond(), d.post32.requestsPerSecond()), 0.3,
         false, "", i.post32.errors, "post32"},
        {"intercepted download MB/s", ratio(i.download.megabytesPerSecond(), d.download.megabytesPerSecond()), 0.5,
         false, "", i.download.errors, "download"},
        {"spliced GET 1 KiB x32 req/s", ratio(s.get32.requestsPerSecond(), d.get32.requestsPerSecond()), 0.5, false,
         "", s.get32.errors, "get32"},
        {"spliced download MB/s", ratio(s.download.megabytesPerSecond(), d.download.megabytesPerSecond()), 0.7, false,
         "", s.download.errors, "download"},
        {"intercepted new TLS connection per request",
         ratio(i.handshakes.requestsPerSecond(), d.handshakes.requestsPerSecond()), 0.3, false, "", i.handshakes.errors, "handshake"},
        {"intercepted SSE first event p50, later than direct by",
         (i.events.streams.latency.percentileMicros(50) - d.events.streams.latency.percentileMicros(50)) / 1000, 1, true,
         " ms", i.events.streams.errors, "sse"},
        {"spliced SSE first event p50, later than direct by",
         (s.events.streams.latency.percentileMicros(50) - d.events.streams.latency.percentileMicros(50)) / 1000, 1, true,
         " ms", s.events.streams.errors, "sse"},
        {"proxy resident memory peak under load", static_cast<double>(peakKiB) / 1024, 64, true, " MiB", 0},
        {"routed POST 1 KiB x32 req/s, to direct through the proxy",
         ratio(routedVia.requestsPerSecond(), routedDirect.requestsPerSecond()), 0.8, false, "",
         routedVia.errors + routedDirect.errors + (routerReceived < routedVia.completed ? 1 : 0), "routed"},
        {"resident memory per idle intercepted connection", idle.perConnectionKiB(), 100, true, " KiB",
         idle.failed + (idle.held - std::min<std::size_t>(idle.held, idle.answeredAfter)), "idle"},
        {"CPU per intercepted GET at 32 connections within 1.3 x the spliced GET",
         ratio(cpuMicrosPerRequest(i.get32), cpuMicrosPerRequest(s.get32)), 1.3, true, " x",
         i.get32.errors + s.get32.errors, "get32"},
        {"system calls per intercepted request at most 6",
         syscalls[0].perRequest(syscalls[0].summary.totalCalls()), 6, true, "",
         syscalls[0].requests.errors + (syscalls[0].problem.empty() ? 0 : 1), "syscalls"},
    };
    std::printf("\ntargets (ratio to direct unless a unit is given):\n");
    for (const auto& t : targets) {
        const bool measured = t.measurement == "syscalls" ? options.syscallRequests > 0 : options.runs(t.measurement);
        if (!t.measurement.empty() && !measured) {
            std::printf("  %-4s  %s\n", "skip", t.what.c_str());
            continue;
        }
        const bool met = (t.atMost ? t.value <= t.bound : t.value >= t.bound) && t.errors == 0;
        std::printf("  %-4s  %-54s %8.2f%s %s %g%s%s\n", met ? "PASS" : "MISS", t.what.c_str(), t.value,
                    t.unit.c_str(), t.atMost ? "<=" : ">=", t.bound, t.unit.c_str(),
                    t.errors ? (" (" + std::to_string(t.errors) + " errors)").c_str() : "");
    }

    // Anything the proxies logged while working and stopping (by default they log lifecycle and
    // errors, not traffic).
    printLog("proxy log during the measurements:", loadLog);
    printLog("proxy log while holding idle connections:", idleLog);
    printLog("proxy logs of the routed measurement:", routedLog);
    if (loadExitCode != 0 || idleExitCode != 0)
        std::printf("\nproxy exit codes after SIGTERM: %d, %d\n", loadExitCode, idleExitCode);
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app{"End-to-end load: the same HTTPS requests direct, intercepted and spliced through a verdaquin "
                 "child process, against a local origin; prints figures, ratios to direct and PASS/MISS per target."};
    app.add_option("--proxy-binary", options.proxyBinary, "The verdaquin executable to run")->capture_default_str();
    app.add_option("--proxy-arg", options.proxyArguments,
                   "An extra argument for verdaquin run, such as --proxy-arg=--threads=1 (repeatable)")
        ->allow_extra_args(false);
    app.add_option("--seconds", options.seconds,
                   "Measuring window of each measurement, split over its rounds")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--rounds", options.rounds,
                   "Rounds per measurement: the modes take turns this many times, splitting the window")
        ->capture_default_str()
        ->check(CLI::Range(1, 100));
    app.add_option("--warmup", options.warmup, "Warm-up before each measurement, in seconds")->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    app.add_option("--idle-connections", options.idleConnections, "Idle intercepted connections to hold")
        ->capture_default_str()->check(CLI::Range(1, 100000));
    app.add_option("--download-mib", options.downloadMiB, "Size of each download")->capture_default_str()
        ->check(CLI::Range(1, 100000));
    app.add_option("--sse-events", options.sseEvents, "Events per server-sent event stream")->capture_default_str()
        ->check(CLI::Range(2, 100000));
    app.add_option("--sse-gap-ms", options.sseGapMs, "Gap between events, in milliseconds")->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    app.add_option("--handshake-concurrency", options.handshakeConcurrency,
                   "Parallel loops in the new-connection-per-request measurement")
        ->capture_default_str()->check(CLI::Range(1, 1000));
    app.add_option("--origin-threads", options.originThreads, "Event-loop threads of the origin")
        ->capture_default_str()->check(CLI::Range(1, 64));
    app.add_option("--only", options.only, "Run only these measurements (for profiling): get1 get32 post32 "
                                           "download sse handshake idle")
        ->check(CLI::IsMember(kMeasurementNames))->delimiter(',');
    app.add_option("--syscalls", options.syscallRequests,
                   "Also count the proxy's system calls with strace over this many GET 1 KiB at 32 connections, "
                   "intercepted and then spliced (e.g. 20000)")
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{10000000}));
    CLI11_PARSE(app, argc, argv);

    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    try {
        return run(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "verdaquin-load: %s\n", e.what());
        return 1;
    }
}
