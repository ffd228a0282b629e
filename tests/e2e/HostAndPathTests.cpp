// What the front door lets through to the rules, the leaves and the upstream URLs
// ("https://" + CONNECT host + path): CONNECT hosts that are no host names, request paths with
// dot segments, tunnels to ports other than 443, and upgrade requests that are no handshake.

#include <gtest/gtest.h>

#include "VerdaquinCore/Support/Files.hpp"
#include "VerdaquinCore/Support/Url.hpp"
#include "tests/e2e/ProxyFixture.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// Covered by the built-in rule for "*.openai.azure.com", whose "*" matches any bytes.
constexpr const char* kWildcardHost = "res.openai.azure.com";
constexpr const char* kRoutedHost = "api.anthropic.com";
constexpr const char* kBadHost = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// A stored session whose token stays valid for years, so routing needs no token refresh.
const char* kSession = R"({"apiBase":"https:\/\/platform.verdaquin.ai\/api\/us1\/","email":"user@example.com",)"
                       R"("refreshCredential":"refresh-secret","region":"us1","token":"device-token-1",)"
                       R"("tokenExpiresAt":"2099-01-01T00:00:00Z"})";

std::string plainAnswer(int status, const std::string& reason, const std::string& text) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
           "Content-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

} // namespace

class HostAndPathTest : public ProxyFixture {
protected:
    TestHTTPServer origin{originCA.serverContext({kWildcardHost, kRoutedHost}), [](const RecordedRequest& r) {
                              return Response::text(200, "origin " + r.target);
                          }};
    // Where a host smuggled into the upstream URL ("https://localhost:P/.openai.azure.com/...")
    // or a resolver's reading of a number ("127.1") would lead: any connection to it is a fault.
    TestHTTPServer other{[](const RecordedRequest&) { return Response::text(200, "other"); }};
    // Plain HTTP stand-in for hosts that are spliced (reached through connect-to).
    TestHTTPServer sink{[](const RecordedRequest&) { return Response::text(200, "sink"); }};
};

TEST_F(HostAndPathTest, ConnectHostsAreRefusedOrTakenAsTheNameTheyAre) {
    const std::string p = std::to_string(other.port());
    const std::string label64(64, 'a');
    enum class Outcome { refused, intercepted, spliced };
    struct Case {
        const char* name;
        std::string target; // as written after "CONNECT "
        Outcome outcome;
    };
    const Case cases[] = {
        {"path after a port", "localhost:" + p + "/.openai.azure.com:443", Outcome::refused},
        {"query after a port", "localhost:" + p + "?.openai.azure.com:443", Outcome::refused},
        {"fragment after a port", "localhost:" + p + "#.openai.azure.com:443", Outcome::refused},
        {"userinfo", "x@localhost:" + p + "/.openai.azure.com:443", Outcome::refused},
        {"in brackets", "[localhost:" + p + "/.openai.azure.com]:443", Outcome::refused},
        {"percent escape", "evil%00.openai.azure.com:443", Outcome::refused},
        {"NUL byte", "evil\0.openai.azure.com:443"s, Outcome::refused},
        {"tab", "evil\t.openai.azure.com:443", Outcome::refused},
        {"backslash", "localhost\\.openai.azure.com:443", Outcome::refused},
        {"underscore", "a_b.openai.azure.com:443", Outcome::refused},
        {"empty label", "evil..openai.azure.com:443", Outcome::refused},
        {"label of 64 bytes", label64 + ".openai.azure.com:443", Outcome::refused},
        {"non-ASCII", "caf\xC3\xA9.openai.azure.com:443", Outcome::refused},
        {"short-hand IPv4", "127.1:" + p, Outcome::refused},
        {"IPv6 with a zone", "[::1%lo]:443", Outcome::refused},
        {"upper case", "RES.OpenAI.Azure.COM:443", Outcome::intercepted},
        {"trailing dot", "res.openai.azure.com.:443", Outcome::intercepted},
        {"upper case and trailing dot", "Res.OPENAI.azure.com.:443", Outcome::intercepted},
        // A space ends the CONNECT target: this one is "localhost:<P>/", read as localhost:443.
        {"space", "localhost:" + p + "/ .openai.azure.com:443", Outcome::spliced},
        {"IPv4 literal", "127.0.0.1:" + std::to_string(sink.port()), Outcome::spliced},
        {"IPv6 literal, canonical form reached", "[2001:0DB8:0:0:0:0:0:1]:443", Outcome::spliced},
        {"IPv6 loopback", "[::1]:443", Outcome::spliced},
    };
    startProxy({origin.connectTo(kWildcardHost), sink.connectTo("localhost"), sink.connectTo("2001:db8::1"),
                sink.connectTo("::1")});

    std::size_t intercepted = 0;
    std::size_t spliced = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyClient client(static_cast<std::uint16_t>(proxyPort));
        ASSERT_TRUE(client.send("CONNECT " + c.target + " HTTP/1.1\r\n\r\n"));
        if (c.outcome == Outcome::refused) {
            std::string answer;
            EXPECT_TRUE(client.waitForClose(5s, &answer)) << "the connection stayed open";
            EXPECT_EQ(answer, kBadHost);
            continue;
        }
        ASSERT_EQ(client.readUntil("\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");
        if (c.outcome == Outcome::intercepted) {
            // Our leaf, for the canonical name; the request goes out under that name.
            ASSERT_TRUE(client.startTLS(kWildcardHost, rootCAFile()));
            ASSERT_TRUE(client.send("GET /v1/models HTTP/1.1\r\nHost: "s + kWildcardHost + "\r\n\r\n"));
            auto response = client.readResponse();
            ASSERT_TRUE(response);
            EXPECT_EQ(response->body, "origin /v1/models");
            ++intercepted;
            ASSERT_EQ(origin.requestCount(), intercepted);
            EXPECT_EQ(origin.requests().back().serverName, kWildcardHost);
        } else {
            ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: sink\r\n\r\n"));
            auto response = client.readResponse();
            ASSERT_TRUE(response) << "the splice did not reach the sink";
            EXPECT_EQ(response->body, "sink");
            ++spliced;
            EXPECT_EQ(sink.requestCount(), spliced);
        }
    }
    EXPECT_EQ(other.connectionCount(), 0u);
}

TEST_F(HostAndPathTest, RoutedPathsWithDotSegmentsAreRefusedBeforeAnyUpstream) {
    TestHTTPServer router([](const RecordedRequest&) { return Response::text(200, "routed"); });
    createDirectories(stateDir, 0700);
    writeFileAtomically(std::filesystem::path(stateDir) / "session.json", kSession, 0600);
    startProxy({origin.connectTo(kRoutedHost)}, {"--proxy-base", router.origin() + "/", "--no-rules-refresh"});

    for (const char* target : {"/v1/./messages", "/v1/x/../messages", "/x/../v1/messages", "/v1/messages/.",
                               "/v1/messages/..", "/v1/%2e/messages", "/v1/%2E/messages", "/v1/x/%2e%2e/messages",
                               "/v1/x/%2E%2e/messages", "/v1/x/.%2e/messages", "/v1/x/%2e./messages",
                               "/v1/messages/%2e%2e?beta=true"}) {
        SCOPED_TRACE(target);
        auto client = openTunnel(kRoutedHost);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send("POST "s + target + " HTTP/1.1\r\nHost: " + kRoutedHost +
                                 "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"));
        std::string answer;
        EXPECT_TRUE(client->waitForClose(5s, &answer)) << "the connection stayed open";
        EXPECT_EQ(answer, plainAnswer(400, "Bad Request", "Bad Request\n"));
    }
    EXPECT_EQ(router.requestCount(), 0u);
    EXPECT_EQ(origin.connectionCount(), 0u);

    // Dot segments in the query are data, not path: such a request is routed as usual.
    auto client = openTunnel(kRoutedHost);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send("POST /v1/messages?a=/../ HTTP/1.1\r\nHost: "s + kRoutedHost +
                             "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"));
    auto response = client->readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "routed");
    ASSERT_EQ(router.requestCount(), 1u);
    EXPECT_EQ(router.requests()[0].target, "/api.anthropic.com/v1/messages?a=/../");
}

TEST_F(HostAndPathTest, CoveredHostOnAnotherPortIsSpliced) {
    startProxy({origin.connectTo(kRoutedHost, 8443)});

    ProxyClient client(static_cast<std::uint16_t>(proxyPort));
    ASSERT_EQ(client.connect(kRoutedHost + ":8443"s), 200);
    // Only the origin's own CA is trusted: the handshake succeeds only if nobody intercepted it.
    ASSERT_TRUE(client.startTLS(kRoutedHost, originCAFile)) << "the client did not see the origin's certificate";
    EXPECT_EQ(client.peerCertificateText().find("Verdaquin Local CA"), std::string::npos)
        << client.peerCertificateText();
    ASSERT_TRUE(client.send("GET /v1/models HTTP/1.1\r\nHost: "s + kRoutedHost + ":8443\r\n\r\n"));
    auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "origin /v1/models");
}

TEST_F(HostAndPathTest, UpgradeRequestThatIsNoHandshakeIsAnOrdinaryRequest) {
    startProxy({origin.connectTo(kWildcardHost)});

    auto client = openTunnel(kWildcardHost);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send("POST /ws HTTP/1.1\r\nHost: "s + kWildcardHost +
                             "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                             "Content-Length: 2\r\n\r\nab"));
    auto response = client->readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "origin /ws");
    ASSERT_EQ(origin.requestCount(), 1u);
    const auto seen = origin.requests()[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, "ab");
    EXPECT_EQ(seen.headerCount("upgrade"), 0u);
    EXPECT_EQ(asciiLowercase(seen.header("connection").value_or("")).find("upgrade"), std::string::npos);

    // The connection still speaks HTTP/1.1 afterwards.
    ASSERT_TRUE(client->send("GET /next HTTP/1.1\r\nHost: "s + kWildcardHost + "\r\n\r\n"));
    response = client->readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "origin /next");
}
