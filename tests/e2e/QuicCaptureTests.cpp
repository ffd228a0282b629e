// `verdaquin run --transparent` closing QUIC: the daemon in a client namespace joined by a veth
// pair to an origin namespace (192.0.2.2, 2001:db8::2), whose UDP receiver on port 443 shows
// which datagrams got out. Clients send real client Initials (a whole ClientHello spread over two
// packets, as browsers send it), or Chromium does. Nothing here reaches any other address. Needs
// root, nft and ip; skips with the reason otherwise.

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/Capture/ClientHelloSamples.hpp"
#include "tests/Capture/QuicFlights.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestCA.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool run(const std::vector<std::string>& argv) { return runCommand(argv, {}, 20s).exitCode == 0; }

// Two namespaces joined by a veth pair; removed (with everything in them) on destruction.
struct Namespaces {
    std::string client = "vqqc-" + std::to_string(::getpid());
    std::string origin = "vqqo-" + std::to_string(::getpid());
    bool ready = false;

    Namespaces() {
        if (!run({"ip", "netns", "add", client}) || !run({"ip", "netns", "add", origin})) return;
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "link", "add", "vqq-c", "netns", client, "type", "veth", "peer", "name", "vqq-o", "netns", origin},
            {"ip", "-n", client, "link", "set", "lo", "up"},
            {"ip", "-n", origin, "link", "set", "lo", "up"},
            {"ip", "-n", client, "addr", "add", "192.0.2.1/24", "dev", "vqq-c"},
            {"ip", "-n", origin, "addr", "add", "192.0.2.2/24", "dev", "vqq-o"},
            {"ip", "-n", client, "addr", "add", "2001:db8::1/64", "dev", "vqq-c", "nodad"},
            {"ip", "-n", origin, "addr", "add", "2001:db8::2/64", "dev", "vqq-o", "nodad"},
            {"ip", "-n", client, "link", "set", "vqq-c", "up"},
            {"ip", "-n", origin, "link", "set", "vqq-o", "up"},
        };
        for (const auto& step : steps)
            if (!run(step)) return;
        ready = true;
    }
    ~Namespaces() {
        runCommand({"ip", "netns", "del", client});
        runCommand({"ip", "netns", "del", origin});
    }
    std::vector<std::string> in(const std::string& ns, std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
        return argv;
    }
    /// Runs `work` on a thread that has entered namespace `ns`: sockets it opens belong there.
    template <typename Work> void enter(const std::string& ns, Work work) const {
        std::thread([&] {
            const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
            ::close(fd);
            work();
        }).join();
    }
};

sockaddr_in6 origin443(const std::string& address) {
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_port = htons(443);
    // IPv4 as a mapped address: one dual-stack socket serves both families.
    const std::string text = address.find(':') == std::string::npos ? "::ffff:" + address : address;
    ::inet_pton(AF_INET6, text.c_str(), &at.sin6_addr);
    return at;
}

// A dual-stack UDP socket: bound to port 443 it stands for the origin, connected for a client.
class UdpSocket {
public:
    UdpSocket()
        : fd_(::socket(AF_INET6, SOCK_DGRAM, 0)) {
        const int off = 0;
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    ~UdpSocket() { ::close(fd_); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool bind443() {
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_port = htons(443);
        any.sin6_addr = in6addr_any;
        return ::bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
    }
    bool connect(const std::string& address) {
        const auto at = origin443(address);
        return ::connect(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
    }
    bool send(const Bytes& datagram) {
        return ::send(fd_, datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size());
    }
    /// The next datagram within `limit`; nothing when none came or the receive failed (its errno
    /// in `error`: a refusal the kernel reported).
    std::optional<Bytes> receive(std::chrono::milliseconds limit, int* error = nullptr) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        Bytes datagram(65536);
        const ssize_t size = ::recv(fd_, datagram.data(), datagram.size(), 0);
        if (size < 0) {
            if (error) *error = errno;
            return std::nullopt;
        }
        datagram.resize(static_cast<std::size_t>(size));
        return datagram;
    }
    /// Everything that arrives until `count` datagrams came or `limit` passed.
    std::vector<Bytes> receiveUpTo(std::size_t count, std::chrono::milliseconds limit) {
        std::vector<Bytes> got;
        const auto end = Clock::now() + limit;
        while (got.size() < count && Clock::now() < end)
            if (auto datagram = receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now())))
                got.push_back(std::move(*datagram));
        return got;
    }

private:
    int fd_;
};

// A browser's first flight: the ClientHello for `host` over two packets.
std::vector<Bytes> flightTo(const std::string& host, std::uint8_t connection) {
    const Bytes dcid{0x5e, connection, 0x11, 0x22, 0x33, 0x44, 0x55, connection};
    return browserFlight(QuicVersion::v1, dcid, browserClientHello(host), 2, connection);
}

// What arrived, briefly: the datagrams' count and their connections (the Destination Connection
// ID's second byte), instead of kilobytes of bytes.
std::string summary(const std::vector<Bytes>& datagrams) {
    std::string text = std::to_string(datagrams.size()) + " datagram(s):";
    for (const auto& datagram : datagrams)
        text += " " + (datagram.size() > 7 ? std::to_string(datagram[7]) : std::string("?")) + "/" +
                std::to_string(datagram.size());
    return text;
}

const std::string coveredHost = "api.openai.com";
const std::string closedLine = "closed QUIC to api.openai.com so the client uses TCP";
const char* addresses[] = {"192.0.2.2", "2001:db8::2"};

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

class QuicCaptureTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string stateDir = (dir.path() / "state").string();
    std::unique_ptr<Namespaces> ns;
    std::unique_ptr<ChildProcess> proxy;
    std::unique_ptr<UdpSocket> receiver;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "transparent capture needs root";
        if (runCommand({"nft", "--version"}).exitCode != 0) GTEST_SKIP() << "nft is not installed (apt-get install nftables)";
        if (runCommand({"ip", "-V"}).exitCode != 0) GTEST_SKIP() << "ip is not installed (apt-get install iproute2)";
        ns = std::make_unique<Namespaces>();
        if (!ns->ready) GTEST_SKIP() << "cannot set up network namespaces";
        ns->enter(ns->origin, [&] { receiver = std::make_unique<UdpSocket>(); });
        ASSERT_TRUE(receiver->bind443()) << errno;
    }

    void TearDown() override {
        if (proxy) {
            proxy->signal(SIGTERM);
            proxy->wait(10s);
        }
        proxy.reset();
        receiver.reset();
        ns.reset();
    }

    std::vector<std::string> runCommandLine(const std::vector<std::string>& extra) const {
        std::vector<std::string> argv = {"verdaquin", "run", "--transparent", "--verbose", "--state-dir", stateDir,
                                         "--listen", "127.0.0.1:0", "--no-rules-refresh", "--quic-queue-num", "11"};
        if (std::find(extra.begin(), extra.end(), "--capture-user") == extra.end())
            argv.insert(argv.end(), {"--capture-user", "root"});
        argv.front() = verdaquinBinary();
        argv.insert(argv.end(), extra.begin(), extra.end());
        return ns->in(ns->client, argv);
    }
    void startCapture(const std::vector<std::string>& extra) {
        proxy = std::make_unique<ChildProcess>(runCommandLine(extra));
        ASSERT_TRUE(proxy->waitForOutput("capturing outbound TCP to port 443", 20s)) << proxy->output();
    }

    std::unique_ptr<UdpSocket> clientTo(const std::string& address) {
        std::unique_ptr<UdpSocket> socket;
        ns->enter(ns->client, [&] { socket = std::make_unique<UdpSocket>(); });
        EXPECT_TRUE(socket->connect(address)) << errno;
        return socket;
    }
    void send(UdpSocket& client, const std::vector<Bytes>& datagrams) {
        for (const auto& datagram : datagrams)
            EXPECT_TRUE(client.send(datagram)) << errno;
    }

    bool tableGoneWithin(std::chrono::milliseconds limit) const {
        const auto until = Clock::now() + limit;
        while (runCommand(ns->in(ns->client, {"nft", "list", "table", "inet", "verdaquin"})).exitCode == 0) {
            if (Clock::now() >= until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    /// The client namespace's iptables and ip6tables rules, as iptables-save prints them.
    std::string iptablesRules() const {
        std::string rules;
        for (const char* save : {"iptables-save", "ip6tables-save"})
            rules += runCommand(ns->in(ns->client, {save}), {}, 20s).output;
        return rules;
    }
};

struct CloseCase {
    const char* name;
    const char* closeQuic;
    bool closed;
    bool refused; // the client hears of it at once
    const char* captureUser = "root"; // the test's clients are root's
};

class QuicClosingTest : public QuicCaptureTest, public ::testing::WithParamInterface<CloseCase> {};

// A covered host's QUIC never gets out (with reject the client is told at once), an uncovered
// host's does; with --close-quic off, or from an account outside the capture's scope, everything
// gets out. Both address families.
TEST_P(QuicClosingTest, CoveredQuicIsClosedUncoveredGetsOut) {
    const auto& c = GetParam();
    startCapture({"--close-quic", c.closeQuic, "--capture-user", c.captureUser});
    std::uint8_t connection = 0;
    for (const std::string address : addresses) {
        SCOPED_TRACE(address);
        auto client = clientTo(address);
        const auto covered = flightTo(coveredHost, ++connection);
        send(*client, covered);
        if (c.closed) {
            int error = 0;
            EXPECT_EQ(client->receive(c.refused ? 5000ms : 300ms, &error), std::nullopt);
            EXPECT_EQ(error, c.refused ? ECONNREFUSED : 0);
            const auto leaked = receiver->receiveUpTo(2, 300ms);
            EXPECT_TRUE(leaked.empty()) << "a covered host's datagrams got out: " << summary(leaked);
        } else {
            const auto got = receiver->receiveUpTo(2, 5s);
            EXPECT_TRUE(got == covered) << summary(got);
        }
        auto other = clientTo(address);
        const auto uncovered = flightTo("uncovered.example", ++connection);
        send(*other, uncovered);
        const auto got = receiver->receiveUpTo(2, 5s);
        EXPECT_TRUE(got == uncovered) << summary(got);
    }
    if (c.closed)
        EXPECT_TRUE(proxy->waitForOutput(closedLine, 5s)) << proxy->output();
    else
        EXPECT_EQ(proxy->output().find("closed QUIC"), std::string::npos) << proxy->output();
    EXPECT_EQ(proxy->output().find("closed QUIC to uncovered.example"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Ways, QuicClosingTest,
                         ::testing::Values(CloseCase{"Drop", "drop", true, false},
                                           CloseCase{"Reject", "reject", true, true},
                                           CloseCase{"Off", "off", false, false},
                                           CloseCase{"OtherAccountsScope", "reject", false, false, "nobody"}),
                         [](const auto& param) { return std::string(param.param.name); });

// kill -9 while the judge holds the first packet of a flight: the table goes with the process
// within a second and UDP 443 gets out (the queue's bypass); the next run removes whatever rules
// the killed one left, closes QUIC again, and leaves no rule behind when it stops.
TEST_F(QuicCaptureTest, AKilledDaemonLeavesUdpFlowing) {
    startCapture({"--close-quic", "drop"});
    auto client = clientTo(addresses[0]);
    const auto held = flightTo(coveredHost, 1);
    send(*client, {held[0]});
    EXPECT_FALSE(receiver->receive(300ms)) << "the first packet is held";
    const pid_t pid = verdaquinWith(stateDir);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(tableGoneWithin(1s)) << "the table outlived the process by a second";
    const auto after = flightTo(coveredHost, 2);
    send(*client, after);
    const auto got = receiver->receiveUpTo(2, 5s);
    EXPECT_TRUE(got == after) << summary(got);
    proxy.reset();

    startCapture({"--close-quic", "drop"});
    auto again = clientTo(addresses[1]);
    send(*again, flightTo(coveredHost, 3));
    EXPECT_FALSE(receiver->receive(500ms)) << proxy->output();
    EXPECT_TRUE(proxy->waitForOutput(closedLine, 5s)) << proxy->output();
    // Rules outside the table (this kernel's nftables cannot queue) are what a killed run leaves.
    if (proxy->output().find("through iptables") != std::string::npos) {
        EXPECT_NE(proxy->output().find("rules of the QUIC queue left behind by an earlier run"), std::string::npos)
            << proxy->output();
    }
    proxy->signal(SIGTERM);
    EXPECT_EQ(proxy->wait(10s), 0) << proxy->output();
    EXPECT_EQ(iptablesRules().find("verdaquin"), std::string::npos) << iptablesRules();
    proxy.reset();
}

// An origin serving HTTPS over TCP only, whose answers offer HTTP/3 on the same port (Alt-Svc):
// its page loads a second resource, which a browser then tries over QUIC.
const char* altSvcOriginScript = R"(
import http.server, socket, ssl, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith('/second'):
            body, kind = b"document.body.setAttribute('data-second', 'loaded');", 'application/javascript'
        else:
            body, kind = (b"<html><body><script src='/second.js'></script><script>"
                          b"addEventListener('load', () => { const e = performance.getEntriesByType('resource')[0];"
                          b"document.body.setAttribute('data-protocol', e ? e.nextHopProtocol : 'none'); });"
                          b"</script></body></html>"), 'text/html'
        self.send_response(200)
        self.send_header('Content-Type', kind)
        self.send_header('Cache-Control', 'no-store')
        self.send_header('Alt-Svc', 'h3=":443"; ma=86400')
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
print('origin ready', flush=True)
https.serve_forever()
)";

class ChromiumQuicTest : public QuicCaptureTest, public ::testing::WithParamInterface<CloseCase> {};

// Debian's Chromium, knowing nothing of a proxy and trusting the proxy's root (its NSS store),
// loads a covered host's page; the answer's Alt-Svc makes it try QUIC for the page's second
// resource. That QUIC never gets out, and the resource comes over TCP, intercepted.
TEST_P(ChromiumQuicTest, ABrowserTriesQuicThenGetsTheResourceOverTcp) {
    const auto& c = GetParam();
    if (runCommand({"chromium", "--version"}).exitCode != 0)
        GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";
    if (runCommand({"certutil", "--help"}).exitCode == -1)
        GTEST_SKIP() << "certutil is not installed (apt-get install libnss3-tools)";
    TestCA originCA{"Origin Test Root"};
    const auto caFile = dir.path() / "origin-ca.pem";
    originCA.writeCA(caFile);
    const auto certificate = originCA.issueServer({coveredHost});
    std::ofstream(dir.path() / "origin.pem") << certificate.certificatePEM;
    std::ofstream(dir.path() / "origin.key") << certificate.keyPEM;
    std::ofstream(dir.path() / "origin.py") << altSvcOriginScript;
    ChildProcess origin(ns->in(ns->origin, {"python3", (dir.path() / "origin.py").string(),
                                            (dir.path() / "origin.pem").string(), (dir.path() / "origin.key").string()}));
    ASSERT_TRUE(origin.waitForOutput("origin ready", 20s)) << origin.output();
    startCapture({"--close-quic", c.closeQuic, "--ca-file", caFile.string(), "--connect-to",
                  coveredHost + ":443:192.0.2.2:443"});

    // Chromium reads the roots it trusts beyond the system's from $HOME/.pki/nssdb.
    const auto home = dir.path() / "home";
    const auto nssdb = home / ".pki" / "nssdb";
    fs::create_directories(nssdb);
    ASSERT_EQ(runCommand({"certutil", "-N", "-d", "sql:" + nssdb.string(), "--empty-password"}).exitCode, 0);
    auto trusted = runCommand({"certutil", "-A", "-d", "sql:" + nssdb.string(), "-n", "verdaquin", "-t", "C,,", "-i",
                               stateDir + "/ca-cert.pem"});
    ASSERT_EQ(trusted.exitCode, 0) << trusted.errors;
    const auto page = runCommand(
        ns->in(ns->client, {"env", "HOME=" + home.string(), "chromium", "--headless=new", "--no-sandbox",
                            "--user-data-dir=" + (home / "profile").string(), "--enable-quic",
                            "--host-resolver-rules=MAP " + coveredHost + " 192.0.2.2", "--dump-dom",
                            "https://" + coveredHost + "/"}),
        {}, 90s);
    EXPECT_NE(page.output.find("data-second=\"loaded\""), std::string::npos) << page.output << page.errors;
    EXPECT_NE(page.output.find("data-protocol=\"http/1.1\""), std::string::npos) << page.output;
    // Chromium did try QUIC: the daemon read its Initials' server name.
    EXPECT_TRUE(proxy->waitForOutput(closedLine, 5s)) << proxy->output();
    EXPECT_TRUE(proxy->waitForOutput(coveredHost + " GET /second.js", 5s)) << proxy->output();
    const auto leaked = receiver->receiveUpTo(1, 200ms);
    EXPECT_TRUE(leaked.empty()) << "Chromium's QUIC got out: " << summary(leaked);
}

INSTANTIATE_TEST_SUITE_P(Ways, ChromiumQuicTest,
                         ::testing::Values(CloseCase{"Drop", "drop", true, false},
                                           CloseCase{"Reject", "reject", true, true}),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
