// Origins the proxy cannot or must not talk to: the client gets 502 and a closed connection (a
// splice's 502 says why), and an origin whose certificate fails verification never sees the
// request.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "tests/e2e/ProxyFixture.hpp"
#include "tests/support/SilentListener.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;

namespace {

const std::string kBadGatewayHead =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 12\r\n"
    "Connection: close\r\n\r\n";

// The head of a splice's 502, up to its length.
constexpr const char* kSpliceFailedHead =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";

// A plain TCP listener on an IPv4 loopback address, port chosen by the system.
struct PlainListener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    explicit PlainListener(const char* host) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, host, &address.sin_addr);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) return;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~PlainListener() { ::close(fd); }
    /// What the next connection sends first (up to `size` bytes), waiting up to two seconds for each.
    std::string firstBytes(std::size_t size) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) return {};
        const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        std::string got;
        char buffer[256];
        pollfd c{connection, POLLIN, 0};
        while (got.size() < size && ::poll(&c, 1, 2000) > 0) {
            const ssize_t n = ::recv(connection, buffer, std::min(sizeof buffer, size - got.size()), 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(connection);
        return got;
    }
};

} // namespace

class OriginFailureTest : public ProxyFixture {};

TEST_F(OriginFailureTest, UnreachableOriginGetsBadGatewayAndAClose) {
    startProxy({ConnectTo{"api.anthropic.com", 443, "127.0.0.1", closedPort()}});
    auto client = openTunnel("api.anthropic.com");
    ASSERT_TRUE(client);
    // Keep-alive asked for, and a second request pipelined: the 502 still closes the connection.
    const std::string request = "GET /v1/models HTTP/1.1\r\nHost: api.anthropic.com\r\nConnection: keep-alive\r\n\r\n";
    ASSERT_TRUE(client->send(request + request));
    auto response = client->readResponse(30s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->rawHead, kBadGatewayHead);
    EXPECT_EQ(response->body, "Bad Gateway\n");
    std::string rest;
    EXPECT_TRUE(client->waitForClose(5s, &rest));
    EXPECT_EQ(rest, "");
}

// A splice is dialled before the CONNECT is answered: an origin that cannot be reached gets the
// client a 502 that says why (and a log line that says where), never a 200 for a tunnel that is
// not there; a port outside the TCP range is refused before any dialling.
TEST_F(OriginFailureTest, ASpliceToAnUnreachableOriginGetsBadGatewayWithTheCause) {
    SilentListener silent;
    const bool silentWorks = silent.isSilent();
    startProxy({ConnectTo{"refused.example.org", 443, "127.0.0.1", closedPort()},
                ConnectTo{"silent.example.org", 8443, "127.0.0.1", silent.port()}},
               {"--origin-connect-timeout-ms", "500"});
    struct Case {
        const char* target;
        int status;
        const char* cause; // in the answer's body and the log line, for a 502
    };
    std::vector<Case> cases = {
        {"refused.example.org:443", 502, "connection refused"},
        {"nothing.invalid:443", 502, "cannot resolve the name"},
        {"www.example.org:0", 400, ""},
        {"www.example.org:65536", 400, ""},
    };
    if (silentWorks) cases.push_back({"silent.example.org:8443", 502, "timed out"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        ProxyClient client(static_cast<std::uint16_t>(proxyPort));
        EXPECT_EQ(client.connect(c.target, 10s), c.status);
        std::string body;
        EXPECT_TRUE(client.waitForClose(5s, &body));
        if (c.status == 502) {
            EXPECT_EQ(body, "cannot reach " + std::string(c.target) + ": " + c.cause + "\n");
            EXPECT_TRUE(proxy->waitForOutput("splice to " + std::string(c.target) + " failed: " + c.cause, 5s))
                << proxy->output();
        } else {
            EXPECT_EQ(body, "");
        }
    }
    if (!silentWorks) GTEST_SKIP() << "this kernel answers connections beyond a full accept queue: no time-out row";
}

// The 200 of a splice comes only once the origin has taken the connection: nothing while it
// stays silent, the 200 as soon as it answers.
TEST_F(OriginFailureTest, ASpliceIsAnsweredOnlyOnceTheOriginIsConnected) {
    SilentListener late;
    if (!late.isSilent()) GTEST_SKIP() << "this kernel answers connections beyond a full accept queue";
    startProxy({ConnectTo{"late.example.org", 443, "127.0.0.1", late.port()}});
    ProxyClient client(static_cast<std::uint16_t>(proxyPort));
    ASSERT_TRUE(client.send("CONNECT late.example.org:443 HTTP/1.1\r\nHost: late.example.org:443\r\n\r\n"));
    std::string early;
    EXPECT_EQ(client.readSome(early, 700ms), ProxyClient::ReadResult::timedOut) << early;
    // Room in the origin's queue: the proxy's next try connects.
    std::optional<std::string> head;
    for (int i = 0; i < 100 && !head; ++i) {
        late.release();
        head = client.readUntil("\r\n\r\n", 100ms);
    }
    EXPECT_EQ(head, "HTTP/1.1 200 Connection Established\r\n\r\n");
}

// An origin on a network this machine has no route to: the proxy runs in a network namespace of
// its own with loopback only, and the client speaks to it from there.
TEST_F(OriginFailureTest, ASpliceToAnUnroutableNetworkGetsBadGatewaySayingUnreachable) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    const std::string ns = "vq-unreach-" + std::to_string(::getpid());
    if (runCommand({"ip", "netns", "add", ns}).exitCode != 0) GTEST_SKIP() << "cannot create a network namespace";
    struct Remove {
        std::string ns;
        ~Remove() { runCommand({"ip", "netns", "del", ns}); }
    } remove{ns};
    ASSERT_EQ(runCommand({"ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"}).exitCode, 0);
    launcher = {"ip", "netns", "exec", ns};
    startProxy({});
    const char* client = R"PY(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(b"CONNECT 203.0.113.7:443 HTTP/1.1\r\nHost: 203.0.113.7:443\r\n\r\n")
data = b""
while True:
    chunk = s.recv(4096)
    if not chunk:
        break
    data += chunk
sys.stdout.write(data.decode())
)PY";
    const auto r = runCommand({"ip", "netns", "exec", ns, "python3", "-c", client, std::to_string(proxyPort)}, "", 30s);
    const std::string body = "cannot reach 203.0.113.7:443: unreachable\n";
    EXPECT_EQ(r.output, std::string(kSpliceFailedHead) + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body)
        << r.errors;
    EXPECT_TRUE(proxy->waitForOutput("splice to 203.0.113.7:443 failed: unreachable", 5s)) << proxy->output();
    stopProxy();
}

TEST_F(OriginFailureTest, OriginWithAnUntrustworthyCertificateOrWeakTLSNeverGetsTheRequest) {
    TestCA strangerCA("Unknown Root");
    struct Case {
        const char* name;
        const char* host; // each case has its own intercepted host, so one proxy serves them all
        std::shared_ptr<boost::asio::ssl::context> tls;
        int status;
        const char* logWords; // what the proxy's log line says about it
    };
    const auto legacy = [&](const char* host, int maxVersion) {
        return TestCA::contextFor(originCA.issueServer({host}), {}, {.maxVersion = maxVersion});
    };
    const Case cases[] = {
        {"valid (the control case)", "api.anthropic.com", originCA.serverContext({"api.anthropic.com"}), 200, ""},
        {"expired", "api.openai.com", originCA.serverContext({"api.openai.com"}, {.expired = true}), 502,
         "certificate of api.openai.com has expired"},
        {"not yet valid", "claude.ai", originCA.serverContext({"claude.ai"}, {.notYetValid = true}), 502,
         "certificate of claude.ai is not yet valid"},
        {"self-signed", "chatgpt.com", originCA.serverContext({"chatgpt.com"}, {.selfSigned = true}), 502,
         "certificate of chatgpt.com is not trusted: it is self-signed"},
        {"from an unknown root", "chat.openai.com", strangerCA.serverContext({"chat.openai.com"}), 502,
         "certificate of chat.openai.com is not trusted: its issuer is not a trusted root"},
        {"for another name", "ab.chatgpt.com", originCA.serverContext({"www.example.org"}), 502,
         "certificate of ab.chatgpt.com is not trusted: it does not match the name"},
        {"a CA certificate as the leaf", "ca.openai.azure.com",
         originCA.serverContext({"ca.openai.azure.com"}, {.caFlagged = true}), 502,
         "certificate of ca.openai.azure.com is not trusted: it is a CA certificate, not a server's"},
        {"for client authentication only", "eku.openai.azure.com",
         originCA.serverContext({"eku.openai.azure.com"}, {.clientAuthOnly = true}), 502,
         "certificate of eku.openai.azure.com is not trusted: it is not for servers"},
        {"signed with SHA-1", "sha1.openai.azure.com",
         originCA.serverContext({"sha1.openai.azure.com"}, {.sha1Signature = true}), 502,
         "certificate of sha1.openai.azure.com is not trusted: its signature algorithm is too weak"},
        {"an RSA-1024 key", "rsa1024.openai.azure.com",
         originCA.serverContext({"rsa1024.openai.azure.com"}, {.rsa1024 = true}), 502,
         "certificate of rsa1024.openai.azure.com is not trusted: its key is too small"},
        {"TLS 1.0 only", "tls10.openai.azure.com", legacy("tls10.openai.azure.com", TLS1_VERSION), 502,
         "TLS handshake with tls10.openai.azure.com failed: it offers no TLS version from 1.2 on"},
        {"TLS 1.1 only", "tls11.openai.azure.com", legacy("tls11.openai.azure.com", TLS1_1_VERSION), 502,
         "TLS handshake with tls11.openai.azure.com failed: it offers no TLS version from 1.2 on"},
    };
    std::vector<std::unique_ptr<TestHTTPServer>> origins;
    std::vector<ConnectTo> routes;
    for (const auto& c : cases) {
        origins.push_back(std::make_unique<TestHTTPServer>(
            c.tls, [](const RecordedRequest&) { return Response::text(200, "secret answer"); }));
        routes.push_back(origins.back()->connectTo(c.host));
    }
    startProxy(routes);

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        auto client = openTunnel(c.host);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send("POST /v1/data HTTP/1.1\r\nHost: " + std::string(c.host) +
                                 "\r\nContent-Length: 6\r\n\r\nsecret"));
        auto response = client->readResponse(30s);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        if (c.status == 502) {
            EXPECT_EQ(response->rawHead, kBadGatewayHead);
            EXPECT_EQ(response->body, "Bad Gateway\n");
            EXPECT_TRUE(client->waitForClose());
            EXPECT_EQ(origins[i]->requestCount(), 0u) << "the request was delivered to an unverified origin";
            EXPECT_GE(origins[i]->connectionCount(), 1u) << "the proxy never tried this origin";
            EXPECT_TRUE(proxy->waitForOutput(c.logWords, 5s)) << proxy->output();
        } else {
            EXPECT_EQ(response->body, "secret answer");
            EXPECT_EQ(origins[i]->requestCount(), 1u);
        }
    }
}

// A name with several addresses is dialled as the HTTP client dials one: while an attempt hangs, the
// next address is tried a quarter second later, so an address that never answers costs neither
// the connect limit nor the connection; one that refuses is passed over at once. The proxy reads
// a hosts file of its own (bound over /etc/hosts in a private mount namespace), whose addresses
// are all loopback ones: a listener with a full accept queue is the address that never answers.
TEST_F(OriginFailureTest, ASpliceToANameWhoseFirstAddressNeverAnswersConnectsToTheNext) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    if (runCommand({"unshare", "--mount", "--propagation", "private", "true"}).exitCode != 0)
        GTEST_SKIP() << "cannot create a mount namespace";
    PlainListener working("127.0.0.3");
    ASSERT_NE(working.port, 0);
    SilentListener silent("127.0.0.2", working.port);
    ASSERT_EQ(silent.port(), working.port);
    if (!silent.isSilent()) GTEST_SKIP() << "this kernel answers connections beyond a full accept queue";
    const std::string hosts = (dir.path() / "hosts").string();
    std::ofstream(hosts) << "127.0.0.1 localhost\n"
                            "127.0.0.2 silent-first.example.test\n127.0.0.3 silent-first.example.test\n"
                            "127.0.0.4 refused-first.example.test\n127.0.0.3 refused-first.example.test\n"
                            "127.0.0.2 silent-only.example.test\n";
    launcher = {"unshare", "--mount", "--propagation", "private",
                "sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts};
    startProxy({}, {"--origin-connect-timeout-ms", "3000"});

    struct Case {
        const char* host;
        int status;
    };
    const Case cases[] = {
        {"silent-first.example.test", 200},
        {"refused-first.example.test", 200},
        {"silent-only.example.test", 502}, // the connect limit still ends the dial
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const std::string target = std::string(c.host) + ":" + std::to_string(working.port);
        ProxyClient client(static_cast<std::uint16_t>(proxyPort));
        ASSERT_EQ(client.connect(target, 10s), c.status);
        if (c.status == 200) {
            // The splice reached the address that answers.
            ASSERT_TRUE(client.send("hello"));
            EXPECT_EQ(working.firstBytes(5), "hello");
        } else {
            EXPECT_TRUE(proxy->waitForOutput("splice to " + target + " failed: timed out", 5s)) << proxy->output();
        }
    }
}
