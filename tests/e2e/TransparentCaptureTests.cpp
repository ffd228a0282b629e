// `verdaquin run --transparent` in network namespaces of its own: a client namespace where the
// capture runs and the clients (curl without any proxy setting) live, joined by a veth pair to
// an origin namespace serving HTTPS on 443 and HTTP on 80 at documentation addresses
// (192.0.2.2, 2001:db8::2). Nothing here reaches any other address. Needs root, nft, ip and
// python3; skips with the reason otherwise.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/ChildProcess.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TemporaryUser.hpp"
#include "tests/support/TestCA.hpp"

using namespace verdaquin::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const char* originScript = R"(
import http.server, socket, ssl, sys, threading
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = ("origin saw %s host=%s\n" % (self.path, self.headers.get('Host'))).encode()
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_POST(self):
        self.rfile.read(int(self.headers.get('Content-Length', '0')))
        body = ("origin saw POST %s host=%s device=%s\n" % (self.path, self.headers.get('Host'),
                self.headers.get('X-Verdaquin-Device'))).encode()
        print("POST %s host=%s agent=%s" % (self.path, self.headers.get('Host'), self.headers.get('User-Agent')),
              flush=True)
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
class DualStack(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
https = DualStack(('::', 443), Handler)
https.socket = context.wrap_socket(https.socket, server_side=True)
plain = DualStack(('::', 80), Handler)
threading.Thread(target=plain.serve_forever, daemon=True).start()
print('origin ready', flush=True)
https.serve_forever()
)";

bool run(const std::vector<std::string>& argv) { return runCommand(argv, {}, 20s).exitCode == 0; }

// Two namespaces joined by a veth pair; removed (with everything in them) on destruction.
struct Namespaces {
    std::string client = "vqc-" + std::to_string(::getpid());
    std::string origin = "vqo-" + std::to_string(::getpid());
    bool ready = false;
    std::string problem;

    Namespaces() {
        if (!run({"ip", "netns", "add", client}) || !run({"ip", "netns", "add", origin})) {
            problem = "cannot create network namespaces (ip netns add failed)";
            return;
        }
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "link", "add", "vq-c", "netns", client, "type", "veth", "peer", "name", "vq-o", "netns", origin},
            {"ip", "-n", client, "link", "set", "lo", "up"},
            {"ip", "-n", origin, "link", "set", "lo", "up"},
            {"ip", "-n", client, "addr", "add", "192.0.2.1/24", "dev", "vq-c"},
            {"ip", "-n", origin, "addr", "add", "192.0.2.2/24", "dev", "vq-o"},
            {"ip", "-n", client, "addr", "add", "2001:db8::1/64", "dev", "vq-c", "nodad"},
            {"ip", "-n", origin, "addr", "add", "2001:db8::2/64", "dev", "vq-o", "nodad"},
            {"ip", "-n", client, "link", "set", "vq-c", "up"},
            {"ip", "-n", origin, "link", "set", "vq-o", "up"},
        };
        for (const auto& step : steps) {
            if (!run(step)) {
                problem = "cannot set up the namespaces' veth pair";
                return;
            }
        }
        ready = true;
    }
    ~Namespaces() {
        runCommand({"ip", "netns", "del", client});
        runCommand({"ip", "netns", "del", origin});
    }
    std::vector<std::string> inClient(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"ip", "netns", "exec", client});
        return argv;
    }
    // Only the client namespace's network: `ip netns exec` mounts a sysfs of its own over /sys,
    // hiding the cgroup hierarchy.
    std::vector<std::string> inClientNetwork(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"nsenter", "--net=/run/netns/" + client});
        return argv;
    }
};

const std::string signedInSession =
    R"({"apiBase":"https://platform.verdaquin.ai/api/us1/","email":"user@example.com","refreshCredential":"r",)"
    R"("region":"us1","token":"device-token-7","tokenExpiresAt":"2099-01-01T00:00:00Z"})";

bool captureTableIn(const Namespaces& ns) {
    return runCommand(ns.inClient({"nft", "list", "table", "inet", "verdaquin"})).exitCode == 0;
}

// The pid of the verdaquin process whose command line mentions `marker`.
pid_t verdaquinWith(const std::string& marker) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream file(entry.path() / "cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::error_code ec;
        const auto exe = fs::read_symlink(entry.path() / "exe", ec);
        if (!ec && exe.filename() == "verdaquin" && cmdline.find(marker) != std::string::npos)
            return std::stoi(entry.path().filename().string());
    }
    return -1;
}

class TransparentCaptureTest : public ::testing::Test {
protected:
    TempDir dir;
    TestCA originCA{"Origin Test Root"};
    std::string originCAFile = (dir.path() / "origin-ca.pem").string();
    std::string stateDir = (dir.path() / "state").string();
    std::unique_ptr<Namespaces> ns;
    std::unique_ptr<ChildProcess> origin;
    std::unique_ptr<ChildProcess> proxy;
    // Whom the runs capture for: root's own clients (the test's curl) unless a test says otherwise.
    std::vector<std::string> scope = {"--capture-user", "root"};
    // Runs and clients enter only the client namespace's network (for cgroup scopes).
    bool networkOnly = false;

    std::vector<std::string> inClient(std::vector<std::string> argv) const {
        return networkOnly ? ns->inClientNetwork(std::move(argv)) : ns->inClient(std::move(argv));
    }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "transparent capture needs root";
        if (runCommand({"nft", "--version"}).exitCode != 0) GTEST_SKIP() << "nft is not installed (apt-get install nftables)";
        if (runCommand({"ip", "-V"}).exitCode != 0) GTEST_SKIP() << "ip is not installed (apt-get install iproute2)";
        ns = std::make_unique<Namespaces>();
        if (!ns->ready) GTEST_SKIP() << ns->problem;

        originCA.writeCA(originCAFile);
        const auto certificate = originCA.issueServer({"api.openai.com", "uncovered.example"});
        std::ofstream((dir.path() / "origin.pem").string()) << certificate.certificatePEM;
        std::ofstream((dir.path() / "origin.key").string()) << certificate.keyPEM;
        std::ofstream((dir.path() / "origin.py").string()) << originScript;
        origin = std::make_unique<ChildProcess>(std::vector<std::string>{
            "ip", "netns", "exec", ns->origin, "python3", (dir.path() / "origin.py").string(),
            (dir.path() / "origin.pem").string(), (dir.path() / "origin.key").string()});
        ASSERT_TRUE(origin->waitForOutput("origin ready", 20s)) << origin->output();
    }

    void TearDown() override {
        if (proxy) {
            proxy->signal(SIGTERM);
            proxy->wait(10s);
        }
        proxy.reset();
        origin.reset();
        ns.reset();
    }

    // `verdaquin run --transparent` in the client namespace with `extra` flags, started through
    // `launcher` (e.g. setsid: a process group of its own, as a service manager starts it).
    void launchCapture(const std::vector<std::string>& extra = {},
                       const std::vector<std::string>& launcher = {}) {
        std::vector<std::string> argv = launcher;
        const auto command = captureCommand(stateDir, scope);
        argv.insert(argv.end(), command.begin(), command.end());
        argv.insert(argv.end(), extra.begin(), extra.end());
        proxy = std::make_unique<ChildProcess>(inClient(argv));
    }
    // `verdaquin run --transparent` with `state` as its state directory, capturing for `whom`.
    std::vector<std::string> captureCommand(const std::string& state, const std::vector<std::string>& whom) const {
        std::vector<std::string> argv = {verdaquinBinary(), "run", "--transparent", "--verbose", "--state-dir",
                                         state, "--listen", "127.0.0.1:0", "--no-rules-refresh", "--ca-file",
                                         originCAFile, "--connect-to", "api.openai.com:443:192.0.2.2:443"};
        argv.insert(argv.end(), whom.begin(), whom.end());
        return argv;
    }
    void startCapture(const std::vector<std::string>& extra = {},
                      const std::vector<std::string>& launcher = {}) {
        launchCapture(extra, launcher);
        ASSERT_TRUE(proxy->waitForOutput("capturing outbound TCP to port 443", 20s)) << proxy->output();
    }
    // Whether the table is gone by `limit` from now.
    bool tableGoneWithin(std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (captureTableIn(*ns)) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    // A client that goes straight to an uncovered host, as it does when no table redirects it.
    void expectUncapturedTrafficFlows(const std::string& path) {
        auto direct = curl("uncovered.example", "192.0.2.2", path, originCAFile);
        EXPECT_EQ(direct.exitCode, 0) << direct.errors;
        EXPECT_EQ(direct.output, "origin saw " + path + " host=uncovered.example\n");
    }

    // Capture with routing on: the routing proxy is the origin namespace's server under the name
    // uncovered.example. `environment` (env arguments) and `flags` go to `verdaquin run`.
    void startRoutingCapture(const std::vector<std::string>& environment, const std::vector<std::string>& flags) {
        std::vector<std::string> argv = {"env"};
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.insert(argv.end(), {verdaquinBinary(), "run", "--transparent", "--verbose", "--state-dir", stateDir,
                                 "--listen", "127.0.0.1:0", "--no-rules-refresh", "--ca-file", originCAFile,
                                 "--proxy-base", "https://uncovered.example/", "--connect-to",
                                 "api.openai.com:443:192.0.2.2:443", "--connect-to",
                                 "uncovered.example:443:192.0.2.2:443"});
        argv.insert(argv.end(), scope.begin(), scope.end());
        argv.insert(argv.end(), flags.begin(), flags.end());
        proxy = std::make_unique<ChildProcess>(inClient(argv));
        ASSERT_TRUE(proxy->waitForOutput("capturing outbound TCP to port 443", 20s)) << proxy->output();
    }
    // The same, signed in (a token that needs no refresh) by root, through the control socket
    // the run names (in the state directory, or published for the one account it works for).
    void startSignedInCapture(const std::vector<std::string>& environment, const std::vector<std::string>& flags) {
        startRoutingCapture(environment, flags);
        if (HasFatalFailure()) return;
        const auto line = proxy->waitForOutput("Control socket: ", 5s);
        ASSERT_TRUE(line) << proxy->output();
        const auto from = line->find("Control socket: ") + std::strlen("Control socket: ");
        const std::string socket = line->substr(from, line->find(" (", from) - from);
        auto set = runCommand(inClient({verdaquinBinary(), "set-session", "--control-socket", socket, "-"}),
                              signedInSession, 20s);
        ASSERT_EQ(set.exitCode, 0) << set.output << set.errors;
    }
    void stopCapture() {
        proxy->signal(SIGTERM);
        EXPECT_EQ(proxy->wait(10s), 0) << proxy->output();
        proxy.reset();
    }

    // A POST to api.openai.com (a routed path) from curl with no proxy setting, trusting only
    // `caFile`; `prefix` runs curl as someone else.
    CommandResult post(const std::string& caFile, const std::string& agent, std::vector<std::string> prefix = {}) {
        std::vector<std::string> argv = {"curl", "-sS", "--noproxy", "*", "--max-time", "20", "--cacert", caFile,
                                         "-A", agent, "--resolve", "api.openai.com:443:192.0.2.2", "-X", "POST",
                                         "--data", "{}", "https://api.openai.com/v1/chat/completions"};
        prefix.insert(prefix.end(), argv.begin(), argv.end());
        return runCommand(inClient(prefix), {}, 30s);
    }

    // curl with no proxy setting, trusting only `caFile`, sending `host` to `address`.
    CommandResult curl(const std::string& host, const std::string& address, const std::string& path,
                       const std::string& caFile) {
        const std::string resolved = address.find(':') == std::string::npos ? address : "[" + address + "]";
        return runCommand(
            inClient({"curl", "-sS", "-g", "--noproxy", "*", "--max-time", "20", "--cacert", caFile,
                          "--resolve", host + ":443:" + resolved, "https://" + host + path}),
            {}, 30s);
    }
    std::string rootCAFile() const { return stateDir + "/ca-cert.pem"; }
};

} // namespace

// A client that knows nothing of a proxy: a covered host is intercepted (our leaf: trusting only
// our root works) and its request reaches the origin through the engine's own, uncaptured
// connection; an uncovered host keeps its own certificate through the direct relay; port 80 is
// untouched. Both address families.
TEST_F(TransparentCaptureTest, CoveredInterceptedUncoveredDirectPort80Untouched) {
    startCapture();
    for (const std::string address : {"192.0.2.2", "2001:db8::2"}) {
        SCOPED_TRACE(address);
        auto intercepted = curl("api.openai.com", address, "/v1/models", rootCAFile());
        EXPECT_EQ(intercepted.exitCode, 0) << intercepted.errors << proxy->output();
        EXPECT_EQ(intercepted.output, "origin saw /v1/models host=api.openai.com\n");
        // The origin's own certificate is not what the client got.
        EXPECT_NE(curl("api.openai.com", address, "/v1/models", originCAFile).exitCode, 0);

        auto direct = curl("uncovered.example", address, "/direct", originCAFile);
        EXPECT_EQ(direct.exitCode, 0) << direct.errors << proxy->output();
        EXPECT_EQ(direct.output, "origin saw /direct host=uncovered.example\n");
    }
    const std::string before = proxy->output();
    auto plain = runCommand(
        ns->inClient({"curl", "-sS", "--noproxy", "*", "--max-time", "20", "http://192.0.2.2/plain"}));
    EXPECT_EQ(plain.output, "origin saw /plain host=192.0.2.2\n") << plain.errors;
    const std::string output = proxy->output();
    EXPECT_EQ(output.find(":80 opened by"), std::string::npos);
    EXPECT_EQ(output.substr(before.size()).find("captured"), std::string::npos);
    // The verbose log names the client program of each captured connection, and so do the
    // access lines of its requests and splices.
    EXPECT_NE(output.find("-> 192.0.2.2:443 opened by curl (pid "), std::string::npos) << output;
    EXPECT_NE(output.find("-> [2001:db8::2]:443 opened by curl (pid "), std::string::npos) << output;
    EXPECT_NE(output.find("api.openai.com GET /v1/models: direct (pass-through); status 200"), std::string::npos)
        << output;
    for (const char* line : {"api.openai.com GET /v1/models: ", "uncovered.example:443: spliced"}) {
        const auto at = output.find(line);
        ASSERT_NE(at, std::string::npos) << line << "\n" << output;
        const std::string whole = output.substr(at, output.find('\n', at) - at);
        EXPECT_NE(whole.find(", by curl (pid "), std::string::npos) << whole;
    }
}

// The hidden flag that makes a run use the fallback for kernels without owned tables: a table
// of no owner, removed by a watcher process when the run ends.
const std::string withoutOwner = "--capture-table-without-owner";

// How a run can end. Each leaves no table behind within a second.
enum class WayOut {
    sigterm,
    sigint,
    sigkill,
    groupKill,    // SIGKILL to its whole process group, as a service manager's final kill
    diesMidStart, // SIGABRT while its engine is still being built (held up reading a --ca-file FIFO)
    startFails,   // a start that fails once the capture is taken (its control socket path is a file)
};

struct WayOutCase {
    const char* name;
    WayOut how;
    bool withOwner;
};

class CaptureWayOutTest : public TransparentCaptureTest, public ::testing::WithParamInterface<WayOutCase> {};

TEST_P(CaptureWayOutTest, LeavesNoTableBehind) {
    const auto& c = GetParam();
    std::vector<std::string> extra;
    if (!c.withOwner) extra.push_back(withoutOwner);
    const auto held = dir.path() / "held.pem";
    const auto notASocket = dir.path() / "not-a-socket";
    if (c.how == WayOut::diesMidStart) {
        ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
        extra.insert(extra.end(), {"--ca-file", held.string()});
    }
    if (c.how == WayOut::startFails) {
        std::ofstream(notASocket) << "a file";
        extra.insert(extra.end(), {"--control-socket", notASocket.string()});
    }
    // In a session (and process group) of its own; no core file from the abort.
    launchCapture(extra, {"setsid", "prlimit", "--core=0"});

    if (c.how == WayOut::startFails) {
        EXPECT_EQ(proxy->wait(20s), 1) << proxy->output();
        EXPECT_NE(proxy->output().find("cannot start"), std::string::npos) << proxy->output();
        EXPECT_FALSE(captureTableIn(*ns));
        expectUncapturedTrafficFlows("/after");
        return;
    }
    if (c.how == WayOut::diesMidStart) {
        // The capture is taken before anything else starts.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!captureTableIn(*ns) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(captureTableIn(*ns)) << proxy->output();
        ASSERT_EQ(proxy->output().find("capturing outbound"), std::string::npos) << proxy->output();
    } else {
        ASSERT_TRUE(proxy->waitForOutput("capturing outbound TCP to port 443", 20s)) << proxy->output();
        ASSERT_TRUE(captureTableIn(*ns));
    }
    const pid_t pid = verdaquinWith(stateDir);
    ASSERT_GT(pid, 0);
    switch (c.how) {
    case WayOut::sigterm:
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        break;
    case WayOut::sigint:
        ASSERT_EQ(::kill(pid, SIGINT), 0);
        break;
    case WayOut::sigkill:
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        break;
    case WayOut::groupKill:
        ASSERT_EQ(::getpgid(pid), pid);
        ASSERT_NE(::getpgid(pid), ::getpgrp());
        ASSERT_EQ(::kill(-pid, SIGKILL), 0);
        break;
    case WayOut::diesMidStart:
        ASSERT_EQ(::kill(pid, SIGABRT), 0);
        break;
    case WayOut::startFails:
        break;
    }
    EXPECT_TRUE(tableGoneWithin(1s)) << "the table outlived the process by a second";
    if (c.how == WayOut::sigterm || c.how == WayOut::sigint) {
        EXPECT_EQ(proxy->wait(10s), 0) << proxy->output();
    }
    expectUncapturedTrafficFlows("/after");
}

INSTANTIATE_TEST_SUITE_P(Ways, CaptureWayOutTest,
                         ::testing::Values(WayOutCase{"Sigterm", WayOut::sigterm, true},
                                           WayOutCase{"Sigint", WayOut::sigint, true},
                                           WayOutCase{"Sigkill", WayOut::sigkill, true},
                                           WayOutCase{"GroupKill", WayOut::groupKill, true},
                                           WayOutCase{"DiesMidStart", WayOut::diesMidStart, true},
                                           WayOutCase{"StartFails", WayOut::startFails, true},
                                           WayOutCase{"FallbackSigterm", WayOut::sigterm, false},
                                           WayOutCase{"FallbackSigkill", WayOut::sigkill, false},
                                           WayOutCase{"FallbackDiesMidStart", WayOut::diesMidStart, false},
                                           WayOutCase{"FallbackStartFails", WayOut::startFails, false}),
                         [](const ::testing::TestParamInfo<WayOutCase>& param) {
                             return std::string(param.param.name);
                         });

// The fallback's one gap: a kill of the whole group takes its watcher too, and the table stays.
// The next run finds it, sees its recorded owner is gone, and removes it.
TEST_F(TransparentCaptureTest, AFallbackTableLeftByAGroupKillIsRemovedAtTheNextStart) {
    startCapture({withoutOwner}, {"setsid"});
    const pid_t pid = verdaquinWith(stateDir);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::getpgid(pid), pid);
    ASSERT_EQ(::kill(-pid, SIGKILL), 0);
    EXPECT_EQ(proxy->wait(10s), -1);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(captureTableIn(*ns));
    EXPECT_NE(curl("uncovered.example", "192.0.2.2", "/stale", originCAFile).exitCode, 0);

    startCapture();
    EXPECT_NE(proxy->output().find("left behind by an earlier run"), std::string::npos) << proxy->output();
    expectUncapturedTrafficFlows("/fresh");
}

// A second run while the first holds the capture: it refuses, names the holder, and leaves the
// first run's table alone, so the first goes on capturing.
class SecondCaptureTest : public TransparentCaptureTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SecondCaptureTest, RefusesAndNamesTheRunHoldingTheCapture) {
    const bool withOwner = GetParam();
    const std::vector<std::string> mode =
        withOwner ? std::vector<std::string>{} : std::vector<std::string>{withoutOwner};
    startCapture(mode);
    const pid_t first = verdaquinWith(stateDir);
    ASSERT_GT(first, 0);
    const auto listed = runCommand(ns->inClient({"nft", "list", "table", "inet", "verdaquin"}));
    EXPECT_EQ(listed.output.find("flags owner") != std::string::npos, withOwner) << listed.output;

    std::vector<std::string> second = {verdaquinBinary(),
                                       "run",
                                       "--transparent",
                                       "--state-dir",
                                       (dir.path() / "second").string(),
                                       "--listen",
                                       "127.0.0.1:0",
                                       "--no-rules-refresh",
                                       "--capture-user",
                                       "root"};
    second.insert(second.end(), mode.begin(), mode.end());
    const auto refused = runCommand(ns->inClient(second), {}, 15s);
    EXPECT_EQ(refused.exitCode, 1) << refused.output << refused.errors;
    EXPECT_NE(refused.errors.find("held by verdaquin pid " + std::to_string(first)), std::string::npos)
        << refused.errors;
    EXPECT_EQ(refused.errors.find("left behind"), std::string::npos) << refused.errors;

    EXPECT_TRUE(captureTableIn(*ns));
    auto intercepted = curl("api.openai.com", "192.0.2.2", "/v1/models", rootCAFile());
    EXPECT_EQ(intercepted.output, "origin saw /v1/models host=api.openai.com\n") << intercepted.errors;
    EXPECT_EQ(proxy->wait(0ms), -1) << "the first run ended";
}

INSTANTIATE_TEST_SUITE_P(Modes, SecondCaptureTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "OwnedTable" : "Fallback");
                         });

TEST_F(TransparentCaptureTest, StaleTableOfAnEarlierRunIsRemoved) {
    // What a run that could not clean up would leave: every TLS connection sent to a dead port.
    ASSERT_TRUE(
        run(ns->inClient({"nft", "add table inet verdaquin; add chain inet verdaquin output "
                                 "{ type nat hook output priority -100; }; add rule inet verdaquin output "
                                 "tcp dport 443 redirect to :1"})));
    EXPECT_NE(curl("uncovered.example", "192.0.2.2", "/stale", originCAFile).exitCode, 0);
    startCapture();
    EXPECT_NE(proxy->output().find("left behind by an earlier run"), std::string::npos) << proxy->output();
    auto direct = curl("uncovered.example", "192.0.2.2", "/fresh", originCAFile);
    EXPECT_EQ(direct.exitCode, 0) << direct.errors;
    // A graceful stop removes the table too.
    proxy->signal(SIGTERM);
    EXPECT_EQ(proxy->wait(10s), 0);
    proxy.reset();
    EXPECT_FALSE(captureTableIn(*ns));
}

// A splice has no idle limit (a quiet stream is not a dead one), but a peer that vanishes
// without a word is noticed: TCP keep-alive probes go unanswered and the splice ends. The
// origin's namespace starts dropping every packet to stand for a vanished server.
TEST_F(TransparentCaptureTest, ASpliceWhosePeerVanishesEndsOnceKeepAliveProbesFail) {
    const std::string echo = R"PY(
import socket, sys, threading
server = socket.socket(); server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("192.0.2.2", 8443)); server.listen(8); print("echo ready", flush=True)
def serve(c):
    while True:
        data = c.recv(4096)
        if not data: return
        c.sendall(data)
while True:
    c, _ = server.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";
    ChildProcess echoServer({"ip", "netns", "exec", ns->origin, "python3", "-c", echo});
    ASSERT_TRUE(echoServer.waitForOutput("echo ready", 20s)) << echoServer.output();
    proxy = std::make_unique<ChildProcess>(ns->inClient({verdaquinBinary(), "run", "--state-dir", stateDir, "--listen",
                                                         "127.0.0.1:0", "--no-rules-refresh", "--tcp-keepalive",
                                                         "1,1,2"}));
    auto line = proxy->waitForOutput("engine listening on 127.0.0.1:", 20s);
    ASSERT_TRUE(line) << proxy->output();
    const std::string port = line->substr(line->rfind(':') + 1);
    const std::string client = R"PY(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"CONNECT 192.0.2.2:8443 HTTP/1.1\r\nHost: 192.0.2.2:8443\r\n\r\n")
answer = b""
while b"\r\n\r\n" not in answer: answer += s.recv(1)
s.sendall(b"hello"); assert s.recv(5) == b"hello"
print("spliced", flush=True)
s.settimeout(60)
print("closed" if s.recv(1) == b"" else "data", flush=True)
)PY";
    ChildProcess spliced(ns->inClient({"python3", "-c", client, port}));
    ASSERT_TRUE(spliced.waitForOutput("spliced", 20s)) << spliced.output();
    // Quiet for longer than the probes' first wait: nothing ends a silent, healthy splice.
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(spliced.waitForOutput("closed", 10ms)) << "a quiet splice was cut";
    ASSERT_TRUE(run({"ip", "netns", "exec", ns->origin, "nft",
                     "add table inet vanish { chain in { type filter hook input priority 0; policy drop; }; }"}));
    EXPECT_TRUE(spliced.waitForOutput("closed", 20s)) << spliced.output();
}

// The engine's own connections are never captured while capture is on: a routed request goes
// out to the routing proxy (here the origin namespace's server under another name) and a direct
// one to the origin, each through the engine's marked sockets rather than back into the engine.
TEST_F(TransparentCaptureTest, TheEnginesOwnRoutedAndDirectRequestsAreNotCaptured) {
    startSignedInCapture({}, {});
    auto routed = post(rootCAFile(), "curl");
    EXPECT_EQ(routed.output,
              "origin saw POST /api.openai.com/v1/chat/completions host=uncovered.example device=device-token-7\n")
        << routed.errors << proxy->output();
    auto direct = curl("api.openai.com", "192.0.2.2", "/v1/models", rootCAFile());
    EXPECT_EQ(direct.output, "origin saw /v1/models host=api.openai.com\n") << direct.errors;
    // Only the two client connections were captured: none of the engine's own.
    const std::string output = proxy->output();
    std::size_t captured = 0;
    for (std::size_t at = output.find(" opened by "); at != std::string::npos; at = output.find(" opened by ", at + 1))
        ++captured;
    EXPECT_EQ(captured, 2u) << output;
}

namespace {

// A copy of a file that every local account may read (the test's own directory is open to root
// only), removed afterwards.
struct SharedCopy {
    fs::path path;
    SharedCopy(const fs::path& from, const std::string& name)
        : path(fs::temp_directory_path() / ("verdaquin-" + name + "-" + std::to_string(::getpid()) + ".pem")) {
        fs::copy_file(from, path, fs::copy_options::overwrite_existing);
        fs::permissions(path, fs::perms(0644));
    }
    ~SharedCopy() {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

} // namespace

// Whom the capture works for. Only the scope's accounts' connections are redirected at all: the
// others' go to their destination untouched (the origin's own certificate, the request as sent)
// without the engine ever seeing them; the scope's are intercepted and routed with this device's
// sign-in. Accounts by name or number, the account that ran sudo by default, and every account
// with --allow-other-users.
TEST_F(TransparentCaptureTest, OnlyTheScopedAccountsConnectionsAreCaptured) {
    TemporaryUser other;
    ASSERT_EQ(other.error(), "");
    ASSERT_NE(other.uid(), 0u);
    const std::string uid = std::to_string(other.uid());
    const std::string routed =
        "origin saw POST /api.openai.com/v1/chat/completions host=uncovered.example device=device-token-7\n";
    const std::string untouched = "origin saw POST /v1/chat/completions host=api.openai.com device=None\n";

    struct Setting {
        const char* name;
        std::vector<std::string> environment, flags;
        bool rootCaptured, otherCaptured;
    };
    const Setting settings[] = {
        {"--capture-user root", {"-u", "SUDO_UID"}, {"--capture-user", "root"}, true, false},
        {"--capture-user OTHER", {"-u", "SUDO_UID"}, {"--capture-user", other.name()}, false, true},
        {"--capture-user UID, over sudo", {"SUDO_UID=0"}, {"--capture-user", uid}, false, true},
        {"started with sudo by the other account", {"SUDO_UID=" + uid}, {}, false, true},
        {"both named", {"-u", "SUDO_UID"}, {"--capture-user", "0", "--capture-user", other.name()}, true, true},
        {"--allow-other-users", {"SUDO_UID=" + uid}, {"--allow-other-users"}, true, true},
    };
    scope.clear();
    for (const auto& setting : settings) {
        SCOPED_TRACE(setting.name);
        startSignedInCapture(setting.environment, setting.flags);
        const SharedCopy ourRoot(rootCAFile(), "root"), originRoot(originCAFile, "origin-ca");
        const std::size_t originSeen = origin->output().size();

        struct Client {
            const char* agent;
            std::vector<std::string> prefix;
            bool captured;
        };
        for (const Client& client : {Client{"root-client", {}, setting.rootCaptured},
                                     Client{"other-client", other.as({}), setting.otherCaptured}}) {
            SCOPED_TRACE(client.agent);
            auto first = post(ourRoot.path.string(), client.agent, client.prefix);
            if (client.captured) {
                EXPECT_EQ(first.output, routed) << first.errors << proxy->output();
                continue;
            }
            // Not intercepted: our root does not vouch for what the client got ...
            EXPECT_NE(first.exitCode, 0) << first.output;
            // ... the origin's own certificate does, and the origin got the request as sent.
            auto again = post(originRoot.path.string(), client.agent, client.prefix);
            EXPECT_EQ(again.exitCode, 0) << again.errors << proxy->output();
            EXPECT_EQ(again.output, untouched);
            const std::string seen = origin->output().substr(originSeen);
            EXPECT_NE(seen.find(std::string("POST /v1/chat/completions host=api.openai.com agent=") + client.agent),
                      std::string::npos)
                << seen;
        }
        // The engine saw the captured clients' connections only: none of the others' was redirected.
        const std::string output = proxy->output();
        std::size_t captured = 0;
        for (auto at = output.find(" opened by "); at != std::string::npos; at = output.find(" opened by ", at + 1))
            ++captured;
        EXPECT_EQ(captured, std::size_t(setting.rootCaptured) + std::size_t(setting.otherCaptured)) << output;
        EXPECT_EQ(output.find("relaying flows of uid"), std::string::npos) << output;
        stopCapture();
    }
}

// A root run with nobody to work for refuses, as a usage error, before it touches nftables; so
// does one told to capture for an account that does not exist, and scope flags without capture.
TEST_F(TransparentCaptureTest, ARunWithNobodyToCaptureForRefuses) {
    const std::vector<std::string> run = {"env", "-u", "SUDO_UID", verdaquinBinary(), "run", "--state-dir", stateDir,
                                          "--listen", "127.0.0.1:0", "--no-rules-refresh"};
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        std::string message;
    };
    const Case cases[] = {
        {"nobody", {"--transparent"},
         "verdaquin: no user to capture for: run it with sudo from your account, or name one with --capture-user "
         "NAME\n"},
        {"no such account", {"--transparent", "--capture-user", "vq-no-such-account"},
         "verdaquin: --capture-user: there is no account named 'vq-no-such-account' on this machine\n"},
        {"no such cgroup", {"--transparent", "--capture-cgroup", "vq-no-such-cgroup"}, "verdaquin: --capture-cgroup: "},
        {"not capturing", {"--capture-user", "root"},
         "verdaquin: --capture-user and --capture-cgroup choose whom transparent capture works for; add "
         "--transparent\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto argv = run;
        argv.insert(argv.end(), c.flags.begin(), c.flags.end());
        const auto refused = runCommand(ns->inClient(argv), {}, 20s);
        EXPECT_EQ(refused.exitCode, 2) << refused.output << refused.errors;
        EXPECT_NE(refused.errors.find(c.message), std::string::npos) << refused.errors;
        EXPECT_EQ(refused.output, "");
        EXPECT_FALSE(captureTableIn(*ns));
    }
    expectUncapturedTrafficFlows("/after");
}

// A cgroup scope: only processes in the cgroup are captured, whichever account runs them, and the
// cgroup's owner (the account it is delegated to) is the one served. The cgroup is named below
// the hierarchy's root, wherever that is mounted.
TEST_F(TransparentCaptureTest, OnlyTheCgroupsProcessesAreCaptured) {
    std::string mount = runCommand({"findmnt", "-n", "-t", "cgroup2", "-o", "TARGET"}).output;
    mount = mount.substr(0, mount.find('\n'));
    if (mount.rfind("/sys/fs/cgroup", 0) != 0) GTEST_SKIP() << "no cgroup v2 hierarchy below /sys/fs/cgroup";
    TemporaryUser other;
    ASSERT_EQ(other.error(), "");
    const fs::path cgroup = fs::path(mount) / ("vq-capture-" + std::to_string(::getpid()));
    ASSERT_TRUE(fs::create_directory(cgroup));
    struct RemoveCgroup {
        fs::path path;
        ~RemoveCgroup() { ::rmdir(path.c_str()); }
    } removeCgroup{cgroup};
    ASSERT_EQ(::chown(cgroup.c_str(), other.uid(), other.gid()), 0);

    scope = {"--capture-cgroup", cgroup.filename().string()};
    networkOnly = true;
    startSignedInCapture({"-u", "SUDO_UID"}, {});
    const SharedCopy ourRoot(rootCAFile(), "root"), originRoot(originCAFile, "origin-ca");
    // The shell joins the cgroup, then becomes the other account's curl.
    std::vector<std::string> inCgroup = {"sh", "-c", "echo $$ > " + (cgroup / "cgroup.procs").string() + " && exec \"$@\"",
                                         "sh"};
    const auto asOther = other.as({});
    inCgroup.insert(inCgroup.end(), asOther.begin(), asOther.end());

    auto inside = post(ourRoot.path.string(), "inside", inCgroup);
    EXPECT_EQ(inside.output,
              "origin saw POST /api.openai.com/v1/chat/completions host=uncovered.example device=device-token-7\n")
        << inside.errors << proxy->output();
    EXPECT_NE(post(ourRoot.path.string(), "outside", asOther).exitCode, 0);
    auto outside = post(originRoot.path.string(), "outside", asOther);
    EXPECT_EQ(outside.output, "origin saw POST /v1/chat/completions host=api.openai.com device=None\n")
        << outside.errors;
    const std::string output = proxy->output();
    EXPECT_EQ(output.find(" opened by "), output.rfind(" opened by ")) << output;
    EXPECT_NE(output.find(" opened by "), std::string::npos) << output;
    stopCapture();
}

namespace {

// A home directory of an account's own, for its commands' default state directory.
struct HomeOf {
    fs::path path;
    explicit HomeOf(const TemporaryUser& user) : path(fs::temp_directory_path() / ("vq-home-" + user.name())) {
        fs::create_directories(path);
        fs::permissions(path, fs::perms(0700));
        (void)::chown(path.c_str(), user.uid(), user.gid());
    }
    ~HomeOf() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

} // namespace

// The per-user daemon (`--capture-user NAME`, as the system unit runs it) opens its control
// socket to that account alone, at /run/verdaquin/NAME/control.sock, where the account's own
// commands look when they have no proxy of their own: without root, the account's `status`
// answers, its session hand-over signs the daemon in (and `sign-out` out), and `doctor` finds
// the proxy and its root.
// A third account gets nowhere: the socket file is not its to open, and opened up the daemon
// refuses it by its credentials.
TEST_F(TransparentCaptureTest, ThePerUserSocketServesItsAccountAlone) {
    TemporaryUser served, third;
    ASSERT_EQ(served.error(), "");
    ASSERT_EQ(third.error(), "");
    const HomeOf servedHome(served), thirdHome(third);
    const auto as = [](const TemporaryUser& user, const HomeOf& home, std::vector<std::string> args) {
        std::vector<std::string> argv = {"env", "-u", "XDG_STATE_HOME", "-u", "SUDO_USER", "-u", "SUDO_UID",
                                         "HOME=" + home.path.string(), verdaquinBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return user.as(argv);
    };
    scope = {"--capture-user", served.name()};
    startRoutingCapture({"-u", "SUDO_UID"}, {});
    const fs::path published = fs::path("/run/verdaquin") / served.name();
    const fs::path socket = published / "control.sock";
    struct stat info {};
    ASSERT_EQ(::lstat(published.c_str(), &info), 0) << proxy->output();
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    ASSERT_EQ(::lstat(socket.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_uid, served.uid());
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_NE(proxy->output().find("Control socket: " + socket.string()), std::string::npos) << proxy->output();

    auto status = runCommand(as(served, servedHome, {"status"}), {}, 30s);
    EXPECT_EQ(status.exitCode, 0) << status.output << status.errors;
    EXPECT_NE(status.output.find("Proxy:            running"), std::string::npos) << status.output;
    EXPECT_NE(status.output.find("Signed in:        no"), std::string::npos) << status.output;
    EXPECT_NE(status.output.find("(transparent mode)"), std::string::npos) << status.output;
    auto handed = runCommand(as(served, servedHome, {"set-session", "-"}), signedInSession, 30s);
    EXPECT_EQ(handed.exitCode, 0) << handed.output << handed.errors;
    EXPECT_NE(runCommand(as(served, servedHome, {"status"}), {}, 30s).output.find("Signed in:        yes"),
              std::string::npos);
    // Its clients are captured and routed with that sign-in; the published root vouches for them.
    auto routed = post((published / "ca-cert.pem").string(), "served-client", served.as({}));
    EXPECT_EQ(routed.output,
              "origin saw POST /api.openai.com/v1/chat/completions host=uncovered.example device=device-token-7\n")
        << routed.errors << proxy->output();
    auto doctor = runCommand(as(served, servedHome, {"doctor", "--host", "uncovered.example"}), {}, 120s);
    EXPECT_NE(doctor.output.find("ok    the proxy answers (transparent mode, 127.0.0.1:"), std::string::npos)
        << doctor.output << doctor.errors;
    EXPECT_NE(doctor.output.find("ok    the client bundle " + (published / "ca-bundle.pem").string()),
              std::string::npos)
        << doctor.output;
    auto signOut = runCommand(as(served, servedHome, {"sign-out"}), {}, 30s);
    EXPECT_EQ(signOut.exitCode, 0) << signOut.output << signOut.errors;
    EXPECT_NE(runCommand(as(served, servedHome, {"status"}), {}, 30s).output.find("Signed in:        no"),
              std::string::npos);

    // The third account's own commands find nothing of theirs ...
    auto own = runCommand(as(third, thirdHome, {"status"}), {}, 30s);
    EXPECT_EQ(own.exitCode, 3) << own.output << own.errors;
    EXPECT_EQ(own.errors.find(published.string()), std::string::npos) << own.errors;
    // ... the served account's socket is not theirs to open ...
    auto pointed = runCommand(as(third, thirdHome, {"status", "--control-socket", socket.string()}), {}, 30s);
    EXPECT_EQ(pointed.exitCode, 3) << pointed.output << pointed.errors;
    EXPECT_NE(pointed.errors.find("no permission to use the control socket"), std::string::npos) << pointed.errors;
    // ... and opened up, the daemon refuses them by their credentials.
    fs::permissions(socket, fs::perms(0666));
    pointed = runCommand(as(third, thirdHome, {"status", "--control-socket", socket.string()}), {}, 30s);
    EXPECT_EQ(pointed.exitCode, 3) << pointed.output << pointed.errors;
    EXPECT_NE(pointed.errors.find("closed the connection without answering"), std::string::npos) << pointed.errors;
    EXPECT_TRUE(proxy->waitForOutput("control connection from uid " + std::to_string(third.uid()) + " refused", 5s))
        << proxy->output();

    stopCapture();
    EXPECT_FALSE(fs::exists(published));
}

// One run per account, as the system unit's instances run: each has a table of its own and
// captures only its own account's connections, side by side in one network namespace, with its
// own root; root's connections are nobody's and go out untouched.
TEST_F(TransparentCaptureTest, RunsForTwoAccountsCaptureSideBySide) {
    TemporaryUser first, second;
    ASSERT_EQ(first.error(), "");
    ASSERT_EQ(second.error(), "");
    scope = {"--capture-user", first.name()};
    startCapture();
    const auto secondState = (dir.path() / "second").string();
    ChildProcess secondRun(inClient(captureCommand(secondState, {"--capture-user", second.name()})));
    ASSERT_TRUE(secondRun.waitForOutput("capturing outbound TCP to port 443", 20s)) << secondRun.output();
    for (const auto* user : {&first, &second}) {
        const auto listed = runCommand(ns->inClient({"nft", "list", "table", "inet", "verdaquin-" + user->name()}));
        EXPECT_EQ(listed.exitCode, 0) << listed.errors;
        EXPECT_NE(listed.output.find("meta skuid " + std::to_string(user->uid())), std::string::npos) << listed.output;
    }

    const auto rootOf = [](const TemporaryUser& user) {
        return (fs::path("/run/verdaquin") / user.name() / "ca-cert.pem").string();
    };
    const auto get = [this](const std::string& caFile, std::vector<std::string> prefix) {
        prefix.insert(prefix.end(), {"curl", "-sS", "--noproxy", "*", "--max-time", "20", "--cacert", caFile,
                                     "--resolve", "api.openai.com:443:192.0.2.2", "https://api.openai.com/v1/models"});
        return runCommand(inClient(prefix), {}, 30s);
    };
    const std::string answer = "origin saw /v1/models host=api.openai.com\n";
    for (const auto& [user, other] : {std::pair{&first, &second}, std::pair{&second, &first}}) {
        SCOPED_TRACE(user->name());
        auto own = get(rootOf(*user), user->as({}));
        EXPECT_EQ(own.output, answer) << own.errors << proxy->output() << secondRun.output();
        EXPECT_NE(get(rootOf(*other), user->as({})).exitCode, 0);
    }
    const SharedCopy originRoot(originCAFile, "origin-ca");
    EXPECT_EQ(get(originRoot.path.string(), {}).output, answer);
    EXPECT_NE(get(rootOf(first), {}).exitCode, 0);
    secondRun.signal(SIGTERM);
    EXPECT_EQ(secondRun.wait(10s), 0) << secondRun.output();
}

// In transparent mode the doctor's clients get no proxy setting: their requests are captured,
// and what each runtime trusts is what decides. Names resolve to the origin namespace through
// the namespace's own hosts file (`ip netns exec` mounts /etc/netns/NAME/hosts over /etc/hosts).
TEST_F(TransparentCaptureTest, DoctorChecksWhatEachCapturedClientTrusts) {
    const fs::path etc = "/etc/netns/" + ns->client;
    fs::create_directories(etc);
    std::ofstream((etc / "hosts").string()) << "127.0.0.1 localhost\n192.0.2.2 api.openai.com\n";
    struct RemoveEtc {
        fs::path path;
        ~RemoveEtc() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } removeEtc{etc};
    startCapture();
    const auto doctor = [&](const std::string& setUp) {
        const std::string script = setUp + "\nexec \"$0\" doctor --state-dir \"$1\" --host api.openai.com";
        return runCommand(inClient({"env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir.path().string(),
                                    "GOCACHE=" + std::string(VERDAQUIN_SOURCE_DIR) + "/build/go-cache", "bash", "-c",
                                    script, verdaquinBinary(), stateDir}),
                          {}, 400s);
    };
    // Nothing trusts the root: every client refuses it, and the fix is the system store's.
    auto bare = doctor("");
    EXPECT_EQ(bare.exitCode, 1) << bare.output;
    for (const char* line : {"ok    no HTTPS_PROXY here: this shell's connections are captured (transparent mode)",
                             "FAIL  the system store does not trust the root",
                             "FAIL  curl: does not trust the Verdaquin root (", "FAIL  Go net/http: does not trust the Verdaquin root (",
                             "FAIL  Node https: does not trust the Verdaquin root (",
                             "fix: sudo verdaquin trust --install --state-dir '",
                             "then start it from a new login shell (Node reads NODE_EXTRA_CA_CERTS there)"})
        EXPECT_NE(bare.output.find(line), std::string::npos) << line << "\n" << bare.output;
    // Each runtime given the root through its own variables, still captured (no proxy variable).
    auto trusted = doctor("eval \"$(\"$0\" env --state-dir \"$1\")\"; unset HTTPS_PROXY https_proxy");
    for (const char* client : {"curl", "Python urllib", "Node fetch", "Node https", "Go net/http"})
        EXPECT_NE(trusted.output.find(std::string("ok    ") + client + ": its own HTTPS reached the proxy"), std::string::npos)
            << client << "\n" << trusted.output;
    EXPECT_NE(proxy->output().find("api.openai.com GET /.well-known/verdaquin-doctor/"), std::string::npos);
    EXPECT_NE(proxy->output().find(": answered by verdaquin (doctor check); status 200"), std::string::npos);
}
