// Clients that hold connections without getting anywhere: each phase that waits on a client has
// a limit (shortened here), after which the proxy lets go and its descriptors return; a streamed
// answer, however quiet, is never cut.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tests/e2e/ProxyFixture.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kHost = "api.anthropic.com";

std::size_t openFiles(pid_t pid) {
    std::size_t count = 0;
    if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(dir);
    }
    return count;
}

// A plain TCP connection to the proxy that sends `bytes` and then says nothing more.
int openAndSend(std::uint16_t port, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    if (!bytes.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the proxy closed the connection within `timeout` (anything it sent first is skipped).
bool closedByPeer(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
    }
}

} // namespace

class LimitsTest : public ProxyFixture {
protected:
    TestHTTPServer origin{originCA.serverContext({kHost}), [](const RecordedRequest&) { return Response::text(200, "ok"); }};

    void startShortened() {
        startProxy({origin.connectTo(kHost)}, {"--connect-head-timeout-ms", "700", "--tls-handshake-timeout-ms", "700",
                                               "--request-head-timeout-ms", "700", "--idle-timeout-ms", "700"});
    }
};

// Thousands of connections stuck before the interception begins: each is closed once its limit
// has passed, and the proxy's descriptors come back to where they were.
TEST_F(LimitsTest, StalledConnectionsAreClosedAndTheirDescriptorsReturn) {
#ifdef VERDAQUIN_SANITIZED
    constexpr int kConnections = 300;
#else
    constexpr int kConnections = 2000;
#endif
    startShortened();
    // Counted once the proxy has finished starting (its last startup line).
    ASSERT_TRUE(proxy->waitForOutput("Stop with Ctrl-C.", 10s));
    // A few connections first, so what each loop keeps open for good once it has served one (the
    // socket-owner lookup's netlink socket) is counted in the baseline.
    for (int i = 0; i < 8; ++i) {
        const int fd = openAndSend(static_cast<std::uint16_t>(proxyPort), "GET / HTTP/1.1\r\n\r\n");
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(closedByPeer(fd, 5s));
        ::close(fd);
    }
    std::this_thread::sleep_for(200ms);
    const std::size_t before = openFiles(proxy->pid());
    ASSERT_GT(before, 0u);
    struct Phase {
        const char* name;
        std::string bytes;
    };
    const Phase phases[] = {
        {"half a CONNECT head", "CONNECT api.anthropic.com:443 HTTP/1.1\r\nHost: api.anth"},
        {"nothing at all", ""},
        {"a TLS handshake never begun", "CONNECT api.anthropic.com:443 HTTP/1.1\r\n\r\n"},
        {"a TLS handshake begun and stalled", std::string("CONNECT api.anthropic.com:443 HTTP/1.1\r\n\r\n") +
                                                  std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
    };
    for (const auto& phase : phases) {
        SCOPED_TRACE(phase.name);
        std::vector<int> fds;
        for (int i = 0; i < kConnections; ++i) {
            const int fd = openAndSend(static_cast<std::uint16_t>(proxyPort), phase.bytes);
            ASSERT_GE(fd, 0) << "connection " << i;
            fds.push_back(fd);
        }
        std::size_t closed = 0;
        for (int fd : fds) {
            if (closedByPeer(fd, 10s)) ++closed;
            ::close(fd);
        }
        EXPECT_EQ(closed, fds.size());
        // The proxy's own ends are gone too.
        std::size_t now = openFiles(proxy->pid());
        for (int i = 0; i < 50 && now > before; ++i) {
            std::this_thread::sleep_for(100ms);
            now = openFiles(proxy->pid());
        }
        EXPECT_LE(now, before);
    }
    // And it still serves.
    auto r = curl({"https://api.anthropic.com/v1/models"});
    EXPECT_EQ(r.output, "ok") << r.errors;
}

TEST_F(LimitsTest, ARequestHeadSentByteByByteIsCutAtTheHeadLimit) {
    startShortened();
    auto client = openTunnel(kHost);
    ASSERT_TRUE(client);
    const std::string head = "GET /v1/models HTTP/1.1\r\nHost: api.anthropic.com\r\n\r\n";
    const auto start = std::chrono::steady_clock::now();
    bool cut = false;
    for (char c : head) {
        if (!client->send(std::string(1, c))) {
            cut = true;
            break;
        }
        std::string got;
        if (client->readSome(got, 150ms) != ProxyClient::ReadResult::timedOut) {
            EXPECT_NE(got.find("408"), std::string::npos) << got;
            cut = true;
            break;
        }
    }
    EXPECT_TRUE(cut) << "the whole head went through at one byte per 150 ms";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(origin.requestCount(), 0u);
}

TEST_F(LimitsTest, AnIdleKeptAliveConnectionIsClosed) {
    startShortened();
    auto client = openTunnel(kHost);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send("GET /v1/models HTTP/1.1\r\nHost: api.anthropic.com\r\n\r\n"));
    auto answer = client->readResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "ok");
    // Busy connections are not idle: a second request a little later is still served.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(client->send("GET /v1/models HTTP/1.1\r\nHost: api.anthropic.com\r\n\r\n"));
    ASSERT_TRUE(client->readResponse());
    EXPECT_TRUE(client->waitForClose(5s));
}

// A streamed answer whose origin goes quiet for longer than every limit still arrives whole.
TEST_F(LimitsTest, AQuietStreamIsNeverCut) {
    origin.setHandler(TestHTTPServer::StreamHandler([](const RecordedRequest&, ResponseWriter& w) {
        w.head(200, {{"Content-Type", "text/event-stream"}});
        w.body("data: first\n\n");
        if (!w.sleep(2000ms)) return;
        w.body("data: second\n\n");
        w.end();
    }));
    startShortened();
    auto r = curl({"-N", "https://api.anthropic.com/v1/stream"});
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_EQ(r.output, "data: first\n\ndata: second\n\n");
}

namespace {

constexpr std::string_view kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::size_t occurrences(const std::string& text, std::string_view what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

} // namespace

class ConnectionCapTest : public LimitsTest {
protected:
    TestHTTPServer spliced{originCA.serverContext({"www.example.org"}),
                           [](const RecordedRequest&) { return Response::text(200, "spliced"); }};

    /// `verdaquin status` through the control socket answers.
    void expectControlAnswers() {
        const auto r = runCommand({verdaquinBinary(), "status", "--state-dir", stateDir}, "", 20s);
        EXPECT_EQ(r.exitCode, 0) << r.output << r.errors;
    }

    /// Once held connections have gone, a new one is served again (the proxy notices each end on
    /// its own time).
    void expectServiceBack() {
        CommandResult r;
        for (int i = 0; i < 50; ++i) {
            r = curl({"https://api.anthropic.com/v1/models"});
            if (r.output == "ok") break;
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(r.output, "ok") << r.errors;
    }
};

// Past the cap a new connection is answered 503 and closed; the connections within it (idle
// splices count) go on untouched, the control socket still answers, one log line says so, and
// service is back once connections end.
TEST_F(ConnectionCapTest, ConnectionsPastTheCapAreAnsweredServiceUnavailable) {
    startProxy({origin.connectTo(kHost), spliced.connectTo("www.example.org")}, {"--max-connections", "8"});
    std::vector<std::unique_ptr<ProxyClient>> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(std::make_unique<ProxyClient>(static_cast<std::uint16_t>(proxyPort)));
        ASSERT_EQ(held.back()->connect("www.example.org:443"), 200) << "connection " << i;
    }
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ProxyClient extra(static_cast<std::uint16_t>(proxyPort));
        extra.send("CONNECT api.anthropic.com:443 HTTP/1.1\r\nHost: api.anthropic.com:443\r\n\r\n");
        std::string answer;
        EXPECT_TRUE(extra.waitForClose(5s, &answer));
        EXPECT_EQ(answer, kBusy);
    }
    // curl hears it too.
    const auto refused = curl({"https://api.anthropic.com/v1/models"});
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.errors.find("503"), std::string::npos) << refused.errors;
    EXPECT_TRUE(proxy->waitForOutput("too many connections (8); new ones get 503", 5s)) << proxy->output();
    EXPECT_EQ(occurrences(proxy->output(), "too many connections"), 1u) << proxy->output();
    expectControlAnswers();

    // The splices held meanwhile still carry their bytes.
    ASSERT_TRUE(held[0]->startTLS("www.example.org", originCAFile));
    ASSERT_TRUE(held[0]->send("GET / HTTP/1.1\r\nHost: www.example.org\r\n\r\n"));
    auto answer = held[0]->readResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "spliced");

    held.clear();
    expectServiceBack();
}

// Without --max-connections the cap follows the open-file limit, leaving room for each
// connection's origin socket and the rest: a crowd of idle splices under a small limit gets 503s
// past the cap instead of every descriptor, so the control socket keeps answering.
TEST_F(ConnectionCapTest, TheDefaultCapLeavesDescriptorsForTheRestOfTheProxy) {
    constexpr int kOpenFiles = 256;
    launcher = {"prlimit", "--nofile=" + std::to_string(kOpenFiles) + ":" + std::to_string(kOpenFiles)};
    startProxy({origin.connectTo(kHost), spliced.connectTo("www.example.org")});
    const auto line = proxy->waitForOutput("client connections: up to ", 5s);
    ASSERT_TRUE(line) << proxy->output();
    const int cap = std::stoi(line->substr(line->find("up to ") + 6));
    EXPECT_GT(cap, 0);
    EXPECT_LE(2 * cap + 64, kOpenFiles);

    // More splices than the descriptors would hold without the cap.
    constexpr int kBeyond = 40;
    std::vector<std::unique_ptr<ProxyClient>> clients;
    int established = 0, busy = 0;
    for (int i = 0; i < cap + kBeyond; ++i) {
        clients.push_back(std::make_unique<ProxyClient>(static_cast<std::uint16_t>(proxyPort)));
        const int status = clients.back()->connect("www.example.org:443");
        established += status == 200;
        busy += status == 503;
    }
    EXPECT_EQ(established, cap);
    EXPECT_EQ(busy, kBeyond);
    expectControlAnswers();

    clients.clear();
    expectServiceBack();
}
