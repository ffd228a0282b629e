// Origins the proxy cannot or must not talk to: the client gets 502 and a closed connection, and
// an origin whose certificate fails verification never sees the request.

#include <gtest/gtest.h>

#include "tests/e2e/ProxyFixture.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;

namespace {

const std::string kBadGatewayHead =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 12\r\n"
    "Connection: close\r\n\r\n";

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

TEST_F(OriginFailureTest, SpliceToAnUnreachableOriginClosesTheClientAtOnce) {
    startProxy({ConnectTo{"www.example.org", 443, "127.0.0.1", closedPort()}});
    ProxyClient client(static_cast<std::uint16_t>(proxyPort));
    ASSERT_EQ(client.connect("www.example.org:443"), 200);
    // A refused connection ends the splice right away, long before the connect time-out.
    std::string rest;
    EXPECT_TRUE(client.waitForClose(5s, &rest));
    EXPECT_EQ(rest, "");
}

TEST_F(OriginFailureTest, OriginWithAnUntrustworthyCertificateNeverGetsTheRequest) {
    TestCA strangerCA("Unknown Root");
    struct Case {
        const char* name;
        const char* host; // each case has its own intercepted host, so one proxy serves them all
        std::shared_ptr<boost::asio::ssl::context> tls;
        int status;
    };
    const Case cases[] = {
        {"valid (the control case)", "api.anthropic.com", originCA.serverContext({"api.anthropic.com"}), 200},
        {"expired", "api.openai.com", originCA.serverContext({"api.openai.com"}, {.expired = true}), 502},
        {"not yet valid", "claude.ai", originCA.serverContext({"claude.ai"}, {.notYetValid = true}), 502},
        {"self-signed", "chatgpt.com", originCA.serverContext({"chatgpt.com"}, {.selfSigned = true}), 502},
        {"from an unknown root", "chat.openai.com", strangerCA.serverContext({"chat.openai.com"}), 502},
        {"for another name", "ab.chatgpt.com", originCA.serverContext({"www.example.org"}), 502},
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
        } else {
            EXPECT_EQ(response->body, "secret answer");
            EXPECT_EQ(origins[i]->requestCount(), 1u);
        }
    }
}
