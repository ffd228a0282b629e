// Clients that hold connections without getting anywhere: each phase that waits on a client has
// a limit (shortened here), after which the proxy lets go and its descriptors return; a streamed
// answer, however quiet, is never cut, nor is a client that reads slowly but keeps reading.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "VerdaquinCore/Support/Files.hpp"
#include "tests/e2e/ProxyFixture.hpp"
#include "tests/support/Sha256.hpp"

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

namespace {

// Makes room for `count` more descriptors in this process (the test holds every client it opens);
// false when the hard limit does not allow it.
bool roomForDescriptors(std::size_t count) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    const rlim_t needed = static_cast<rlim_t>(count) + 256;
    if (limit.rlim_cur >= needed) return true;
    if (limit.rlim_max < needed) return false;
    limit.rlim_cur = needed;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Many clients, opened from several threads, each sending `bytes` through its own tunnel to
// kHost and then nothing; they stay open for the test to read.
class Flood {
public:
    Flood(std::uint16_t port, std::string caFile, std::string bytes)
        : port_(port), caFile_(std::move(caFile)), bytes_(std::move(bytes)) {}

    /// Opens `clients` with `threads` threads; gives up on those not taken in by `deadline`.
    void run(int clients, int threads, std::chrono::steady_clock::time_point deadline) {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&] {
                for (int i = next_++; i < clients; i = next_++) openOne(deadline);
            });
        for (auto& w : workers) w.join();
    }
    bool done(int clients) const { return next_.load() >= clients; }
    std::size_t sentCount() {
        std::lock_guard<std::mutex> guard(mutex_);
        return sent_.size();
    }
    /// The clients whose bytes went out (call once run() has returned).
    std::vector<std::unique_ptr<ProxyClient>>& sent() { return sent_; }
    /// Clients closed before their bytes could go out, and clients never taken in.
    int refused() const { return refused_.load(); }
    int late() const { return late_.load(); }

private:
    void openOne(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            ++late_;
            return;
        }
        try {
            auto client = std::make_unique<ProxyClient>(port_);
            const int status = client->connect(std::string(kHost) + ":443", left);
            if (status == 0 && std::chrono::steady_clock::now() >= deadline) {
                ++late_;
            } else if (status != 200 || !client->startTLS(kHost, caFile_) || !client->send(bytes_)) {
                ++refused_;
            } else {
                std::lock_guard<std::mutex> guard(mutex_);
                sent_.push_back(std::move(client));
            }
        } catch (const std::runtime_error&) {
            ++refused_;
        }
    }

    std::uint16_t port_;
    std::string caFile_;
    std::string bytes_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<ProxyClient>> sent_;
    std::atomic<int> next_{0}, refused_{0}, late_{0};
};

// How long `request` (answered "ok" by the origin) takes to be served through the proxy, asked
// again while it fails: with no descriptor to spare the proxy cannot open its own connection to
// the origin and answers 502. Nothing when it is not served `within`.
std::optional<std::chrono::milliseconds> timeToServe(std::uint16_t port, const std::string& caFile,
                                                     const std::string& request, std::chrono::milliseconds within) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < within) {
        try {
            ProxyClient client(port);
            if (client.connect(std::string(kHost) + ":443", 20s) == 200 && client.startTLS(kHost, caFile) &&
                client.send(request)) {
                auto answer = client.readResponse(20s);
                if (answer && answer->body == "ok")
                    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            }
        } catch (const std::runtime_error&) {
        }
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

} // namespace

// Twice as many clients as the proxy has descriptors send a request head and the first byte of
// its body, then nothing. The proxy holds what its connection cap (derived from the descriptor
// limit) lets in and answers the rest 503; each stalled body is answered 408 once it has gone
// quiet for the limit, which frees the place for the next client. A normal request that arrives
// while the proxy is full is served once the first places free up, and one after the flood at
// once.
TEST_F(LimitsTest, StalledRequestBodiesAreAnswered408AndTheProxyServesAgain) {
#ifdef VERDAQUIN_SANITIZED
    constexpr int kDescriptors = 256;
    constexpr int kClients = 500;
#else
    constexpr int kDescriptors = 1024;
    constexpr int kClients = 2000;
#endif
    // Long enough for the clients to fill the proxy before the first stalled bodies are let go
    // (a thousand TLS handshakes take seconds on a busy machine).
    constexpr auto kStall = 8000ms;
    ASSERT_TRUE(roomForDescriptors(kClients)) << "this test needs " << kClients << " descriptors of its own";
    // `verdaquin run` raises its soft limit to the hard one: both are lowered.
    launcher = {"prlimit", "--nofile=" + std::to_string(kDescriptors) + ":" + std::to_string(kDescriptors)};
    // Each normal request closes its origin connection, so no pooled one counts against the baseline.
    origin.setHandler([](const RecordedRequest&) {
        Response answer = Response::text(200, "ok");
        answer.close = true;
        return answer;
    });
    startProxy({origin.connectTo(kHost)}, {"--body-stall-timeout-ms", std::to_string(kStall.count())});
    ASSERT_TRUE(proxy->waitForOutput("Stop with Ctrl-C.", 10s));
    const auto port = static_cast<std::uint16_t>(proxyPort);
    const std::string request = "GET /v1/models HTTP/1.1\r\nHost: api.anthropic.com\r\nConnection: close\r\n\r\n";
    // One request per loop first, so what a loop keeps once it has served one is in the baseline.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(timeToServe(port, rootCAFile(), request, 5s));
    std::this_thread::sleep_for(300ms);
    const std::size_t before = openFiles(proxy->pid());
    ASSERT_GT(before, 0u);

    Flood flood(port, rootCAFile(), "POST /v1/messages HTTP/1.1\r\nHost: api.anthropic.com\r\nContent-Length: 1000\r\n\r\n{");
    const auto floodStart = std::chrono::steady_clock::now();
    const auto floodDeadline = floodStart + 60s;
    // Once the proxy has used up its descriptors, a normal request.
    std::optional<std::chrono::milliseconds> whileFull;
    bool full = false;
    std::thread whenFull([&] {
        while (!full && std::chrono::steady_clock::now() < floodDeadline && !flood.done(kClients)) {
            std::this_thread::sleep_for(20ms);
            full = openFiles(proxy->pid()) + 4 >= static_cast<std::size_t>(kDescriptors) ||
                   proxy->output().find("too many connections") != std::string::npos;
        }
        if (full) whileFull = timeToServe(port, rootCAFile(), request, kStall + 5s);
    });
    flood.run(kClients, 32, floodDeadline);
    const auto floodEnd = std::chrono::steady_clock::now();
    whenFull.join();
    auto& sent = flood.sent();
    ASSERT_EQ(flood.late(), 0) << "the proxy stopped taking connections in; " << sent.size() << " stalled bodies went out";
    ASSERT_TRUE(full) << "the flood never filled the proxy";
    ASSERT_TRUE(whileFull) << "a normal request during the flood was not served";
    EXPECT_LT(*whileFull, kStall + 2500ms);
    const auto servedAfter = timeToServe(port, rootCAFile(), request, kStall + 5s);
    ASSERT_TRUE(servedAfter) << "a normal request after the flood was not served";
    EXPECT_LT(*servedAfter, kStall + 2500ms);

    // Every stalled request that went out was answered 408.
    std::size_t timedOut = 0;
    for (auto& client : sent) {
        auto response = client->readResponse(kStall + 5s);
        if (response && response->status == 408) ++timedOut;
    }
    EXPECT_EQ(timedOut, sent.size());
    EXPECT_EQ(sent.size() + static_cast<std::size_t>(flood.refused()), static_cast<std::size_t>(kClients));
    std::printf("[ figures  ] %d stalled bodies at %d descriptors: %zu answered 408, %d closed before their "
                "request; flood took %.1f s; a normal request took %lld ms while the proxy was full, %lld ms "
                "after the flood\n",
                kClients, kDescriptors, timedOut, flood.refused(),
                std::chrono::duration<double>(floodEnd - floodStart).count(),
                static_cast<long long>(whileFull->count()), static_cast<long long>(servedAfter->count()));
    sent.clear();

    // The proxy's ends are gone too.
    std::size_t now = openFiles(proxy->pid());
    for (int i = 0; i < 100 && now > before; ++i) {
        std::this_thread::sleep_for(100ms);
        now = openFiles(proxy->pid());
    }
    EXPECT_LE(now, before);
}

namespace {

// A stored session whose token stays valid for years, so routing needs no token refresh.
const char* kSession = R"({"apiBase":"https:\/\/platform.verdaquin.ai\/api\/us1\/","email":"user@example.com",)"
                       R"("refreshCredential":"refresh-secret","region":"us1","token":"device-token-1",)"
                       R"("tokenExpiresAt":"2099-01-01T00:00:00Z"})";

// The bytes of a large answer, each word known from its offset (a multiple of 8).
void fillPattern(std::uint64_t offset, std::string& block) {
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        std::uint64_t z = (offset + i) * 0x9e3779b97f4a7c15ull;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z ^= z >> 31;
        std::memcpy(block.data() + i, &z, 8);
    }
}

// An upstream answer that never ends: 256 KiB pieces for as long as they can be written. Says
// how much went out and whether the connection under it has failed.
struct EndlessAnswer {
    std::atomic<std::uint64_t> sent{0};
    std::atomic<bool> ended{false};

    TestHTTPServer::StreamHandler handler() {
        return [this](const RecordedRequest&, ResponseWriter& w) {
            std::string block(256 * 1024, '\0');
            if (w.head(200, {{"Content-Type", "application/octet-stream"}})) {
                for (std::uint64_t offset = 0;; offset += block.size()) {
                    fillPattern(offset, block);
                    if (!w.body(block)) break;
                    sent += block.size();
                }
            }
            ended = true;
        };
    }
};

} // namespace

// A client that asks for an endless answer and stops reading: once a write to it has made no
// progress for the limit, its connection ends and the upstream transfer is let go (the upstream
// sees its connection fail instead of waiting, paused, for a day); the proxy never holds the
// answer meanwhile.
TEST_F(LimitsTest, AClientThatStopsReadingIsCutAndItsUpstreamTransferReleased) {
    constexpr auto kWriteStall = 1000ms;
    struct Case {
        const char* name;
        bool routed;
    };
    const Case cases[] = {{"from the origin", false}, {"through the routing proxy", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EndlessAnswer answer;
        TestHTTPServer endlessOrigin(originCA.serverContext({kHost}), answer.handler());
        TestHTTPServer router(answer.handler());
        std::vector<std::string> flags = {"--write-stall-timeout-ms", std::to_string(kWriteStall.count())};
        if (c.routed) {
            createDirectories(stateDir, 0700);
            writeFileAtomically(std::filesystem::path(stateDir) / "session.json", kSession, 0600);
            flags.insert(flags.end(), {"--proxy-base", router.origin() + "/", "--no-rules-refresh"});
        }
        startProxy({endlessOrigin.connectTo(kHost)}, flags);

        auto client = openTunnel(kHost);
        ASSERT_TRUE(client);
        // (A path the rules route.)
        ASSERT_TRUE(client->send("POST /v1/messages HTTP/1.1\r\nHost: " + std::string(kHost) +
                                 "\r\nContent-Length: 2\r\n\r\n{}"));
        ASSERT_TRUE(client->readUntil("\r\n\r\n", 10s));
        std::string first;
        while (first.size() < (1u << 20))
            ASSERT_EQ(client->readSome(first, 10s), ProxyClient::ReadResult::data);
        EXPECT_EQ(router.requestCount(), c.routed ? 1u : 0u);

        // From here on the client reads nothing.
        const auto stopped = std::chrono::steady_clock::now();
        const long residentBefore = proxy->residentKiB();
        long residentPeak = residentBefore;
        while (!answer.ended && std::chrono::steady_clock::now() - stopped < kWriteStall + 10s) {
            std::this_thread::sleep_for(50ms);
            residentPeak = std::max(residentPeak, proxy->residentKiB());
        }
        const auto released = std::chrono::steady_clock::now() - stopped;
        const std::uint64_t sent = answer.sent;
        EXPECT_TRUE(answer.ended) << "the upstream transfer is still open";
        EXPECT_GE(released, kWriteStall) << "cut before the limit";
        // (What is still in flight on the way is read and dropped here.)
        EXPECT_TRUE(client->waitForClose(5s)) << "the client's connection is still open";
        EXPECT_TRUE(proxy->waitForOutput("client stopped reading", 5s)) << "the access line does not say why";
        std::printf("[ figures  ] %s: upstream released %lld ms after the client stopped reading, having sent "
                    "%.1f MiB; proxy resident %ld KiB, peak growth %ld KiB\n",
                    c.name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(released).count()),
                    static_cast<double>(sent) / (1 << 20), residentBefore, residentPeak - residentBefore);
        // What the upstream got rid of fits in socket and stream buffers.
        EXPECT_LT(sent, 64ull << 20);
#ifndef VERDAQUIN_SANITIZED
        EXPECT_LE(residentPeak - residentBefore, 16 * 1024) << "the proxy held the answer";
#endif
        client.reset();
        stopProxy();
    }
}

// A client slower than the answer that reads a little, pauses (less than the limit), and reads
// again gets every byte: the limit is on a write making no progress, not on the answer's time.
// Its pauses add up to more than the limit before the proxy's send buffer is half empty, so a
// limit on each write's completion (the kernel wakes a blocked writer only then) would cut it.
TEST_F(LimitsTest, AClientThatReadsSlowlyButSteadilyGetsTheWholeAnswer) {
    constexpr auto kWriteStall = 1000ms;
    constexpr auto kPause = 400ms;
    constexpr std::uint64_t kTotal = 8ull << 20;
    constexpr std::size_t kBurst = 512 * 1024;
    test::Sha256 expected;
    std::string block(256 * 1024, '\0');
    for (std::uint64_t offset = 0; offset < kTotal; offset += block.size()) {
        fillPattern(offset, block);
        expected.update(block);
    }
    origin.setHandler(TestHTTPServer::StreamHandler([&](const RecordedRequest& r, ResponseWriter& w) {
        if (r.target != "/v1/files/large") {
            w.respond(Response::text(200, "ok"));
            return;
        }
        std::string piece(256 * 1024, '\0');
        if (!w.head(200, {{"Content-Type", "application/octet-stream"}}, kTotal)) return;
        for (std::uint64_t offset = 0; offset < kTotal; offset += piece.size()) {
            fillPattern(offset, piece);
            if (!w.body(piece)) return;
        }
    }));
    startProxy({origin.connectTo(kHost)}, {"--write-stall-timeout-ms", std::to_string(kWriteStall.count())});
    auto client = openTunnel(kHost);
    ASSERT_TRUE(client);
    // A small receive buffer, so the proxy's writes wait on the client during every pause.
    client->setReceiveBuffer(64 * 1024);
    ASSERT_TRUE(client->send("GET /v1/files/large HTTP/1.1\r\nHost: " + std::string(kHost) + "\r\n\r\n"));
    auto head = client->readUntil("\r\n\r\n", 10s);
    ASSERT_TRUE(head);
    EXPECT_NE(head->find("Content-Length: " + std::to_string(kTotal) + "\r\n"), std::string::npos) << *head;

    test::Sha256 got;
    std::uint64_t received = 0;
    int pauses = 0;
    std::string data;
    while (received < kTotal) {
        const std::uint64_t burstEnd = std::min<std::uint64_t>(received + kBurst, kTotal);
        while (received < burstEnd) {
            data.clear();
            const auto want = static_cast<std::size_t>(burstEnd - received);
            ASSERT_EQ(client->readSome(data, 10s, want), ProxyClient::ReadResult::data)
                << "the answer stopped after " << received << " bytes";
            got.update(data);
            received += data.size();
        }
        std::this_thread::sleep_for(kPause);
        ++pauses;
    }
    EXPECT_EQ(received, kTotal);
    EXPECT_EQ(got.hex(), expected.hex()) << "the answer changed on the way";
    EXPECT_GE(pauses, 16);
    // The connection is still in service.
    ASSERT_TRUE(client->send("GET /v1/after HTTP/1.1\r\nHost: " + std::string(kHost) + "\r\n\r\n"));
    auto next = client->readResponse(10s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "ok");
}

// The upstream idle limit is the user's to set: an origin that sends nothing for longer fails the
// request with 502 and a log line saying how long was waited. Unset, it is ten minutes.
TEST_F(LimitsTest, TheUpstreamIdleTimeoutFlagCutsASilentOrigin) {
    const auto help = runCommand({verdaquinBinary(), "run", "--help"});
    EXPECT_NE(help.output.find("--upstream-idle-timeout INT:POSITIVE=600"), std::string::npos) << help.output;

    constexpr const char* kSilentHost = "api.openai.com";
    TestHTTPServer silent(originCA.serverContext({kSilentHost}), [](const RecordedRequest&) { return Response::stall(); });
    struct Case {
        std::vector<std::string> flag;
        const char* waited;
    };
    const Case cases[] = {
        {{"--upstream-idle-timeout", "1"}, "1 s"},
        {{"--upstream-idle-timeout-ms", "400"}, "400 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag[0]);
        startProxy({silent.connectTo(kSilentHost)}, c.flag);
        auto client = openTunnel(kSilentHost);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send("GET /v1/models HTTP/1.1\r\nHost: " + std::string(kSilentHost) + "\r\n\r\n"));
        const auto response = client->readResponse(10s);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 502);
        EXPECT_TRUE(proxy->waitForOutput("direct error for " + std::string(kSilentHost) + ": no data from " + kSilentHost +
                                             ": timed out after " + c.waited + " (URLError -1001)",
                                         5s))
            << proxy->output();
        stopProxy();
    }
}
