// One intercepted connection carrying many requests: keep-alive, pipelining, closing rules,
// interim answers and the request-body limit, seen by real clients at both ends.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "VerdaquinCore/CertificateAuthority/CertificateFingerprint.hpp"
#include "VerdaquinCore/InterceptEngine/OwnListener.hpp"
#include "VerdaquinCore/Support/Random.hpp"
#include "tests/e2e/ProxyFixture.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kHost = "api.anthropic.com";

std::string get(const std::string& target, const std::string& extraHeaders = {}, const std::string& version = "HTTP/1.1") {
    return "GET " + target + " " + version + "\r\nHost: " + kHost + "\r\n" + extraHeaders + "\r\n";
}

// The origin answers with what it received, so each answer names its request.
Response describeRequest(const RecordedRequest& r) {
    return Response::text(200, r.method + " " + r.target + " " + std::to_string(r.body.size()) + " " +
                                   CertificateFingerprint::sha256Hex(r.body));
}

} // namespace

class ConnectionTest : public ProxyFixture {
protected:
    TestHTTPServer origin{originCA.serverContext({kHost}), describeRequest};

    void SetUp() override { startProxy({origin.connectTo(kHost)}); }
};

TEST_F(ConnectionTest, CurlReusesOneConnectionForSeveralRequests) {
    auto r = curl({"-w", "[%{num_connects}]\n", std::string("https://") + kHost + "/a",
                   std::string("https://") + kHost + "/b", std::string("https://") + kHost + "/c"});
    ASSERT_EQ(r.exitCode, 0) << r.errors;
    const std::string empty = CertificateFingerprint::sha256Hex("");
    // curl opened one tunnel and sent all three requests on it ...
    EXPECT_EQ(r.output, "GET /a 0 " + empty + "[1]\nGET /b 0 " + empty + "[0]\nGET /c 0 " + empty + "[0]\n");
    // ... and the proxy kept its own connection to the origin as well.
    const auto requests = origin.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].connection, requests[0].connection);
    EXPECT_EQ(requests[2].connection, requests[0].connection);
}

TEST_F(ConnectionTest, PipelinedRequestsAreAnsweredInOrderOneAtATime) {
    std::atomic<int> inFlight{0};
    std::atomic<int> overlaps{0};
    origin.setHandler([&](const RecordedRequest& r) {
        if (inFlight.fetch_add(1) > 0) ++overlaps;
        // The first answer is the slowest: answered out of order, it would come last.
        Response response = describeRequest(r);
        if (r.target == "/1") response.delay = 300ms;
        inFlight.fetch_sub(1);
        return response;
    });
    auto client = openTunnel(kHost);
    ASSERT_TRUE(client);
    const std::string post = "POST /2 HTTP/1.1\r\nHost: " + std::string(kHost) + "\r\nContent-Length: 5\r\n\r\nhello";
    ASSERT_TRUE(client->send(get("/1") + post + get("/3")));

    const std::string expected[] = {
        "GET /1 0 " + CertificateFingerprint::sha256Hex(""),
        "POST /2 5 " + CertificateFingerprint::sha256Hex("hello"),
        "GET /3 0 " + CertificateFingerprint::sha256Hex(""),
    };
    for (const auto& body : expected) {
        auto response = client->readResponse();
        ASSERT_TRUE(response) << "no answer for " << body;
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, body);
    }
    EXPECT_EQ(overlaps.load(), 0) << "a pipelined request reached the origin before the previous answer ended";
    ASSERT_EQ(origin.requestCount(), 3u);
}

TEST_F(ConnectionTest, ConnectionHeaderAndVersionDecideWhetherTheConnectionStaysOpen) {
    struct Case {
        const char* name;
        const char* version;
        const char* connection; // extra header lines
        bool closes;
    };
    const Case cases[] = {
        {"HTTP/1.0 without keep-alive", "HTTP/1.0", "", true},
        {"HTTP/1.0 with keep-alive", "HTTP/1.0", "Connection: keep-alive\r\n", false},
        {"HTTP/1.1", "HTTP/1.1", "", false},
        {"HTTP/1.1 with close", "HTTP/1.1", "Connection: close\r\n", true},
        {"HTTP/1.1 with close among other tokens", "HTTP/1.1", "Connection: TE, Close\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = openTunnel(kHost);
        ASSERT_TRUE(client);
        // A second request pipelined behind the first: answered only when the connection stays open.
        ASSERT_TRUE(client->send(get("/first", c.connection, c.version) + get("/second")));
        auto first = client->readResponse();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->status, 200);
        EXPECT_EQ(first->rawHead.find("HTTP/1.1 200 OK\r\n"), 0u);
        if (c.closes) {
            EXPECT_EQ(first->header("connection"), "close");
            std::string rest;
            EXPECT_TRUE(client->waitForClose(5s, &rest)) << "the connection stayed open";
            EXPECT_EQ(rest, "") << "the request behind the last one was answered";
        } else {
            EXPECT_EQ(first->header("connection"), std::nullopt);
            auto second = client->readResponse();
            ASSERT_TRUE(second) << "the connection did not stay open";
            EXPECT_EQ(second->body.substr(0, 12), "GET /second ");
        }
    }
}

TEST_F(ConnectionTest, ExpectContinueGetsTheInterimAnswerBeforeTheBodyIsSent) {
    for (const char* expect : {"100-continue", "100-Continue"}) {
        SCOPED_TRACE(expect);
        auto client = openTunnel(kHost);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send("POST /upload HTTP/1.1\r\nHost: " + std::string(kHost) +
                                 "\r\nContent-Length: 11\r\nExpect: " + expect + "\r\n\r\n"));
        // The body is held back until the interim answer arrives, as a waiting client would.
        auto interim = client->readUntil("\r\n\r\n", 5s);
        ASSERT_TRUE(interim) << "no interim answer";
        EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
        ASSERT_TRUE(client->send("hello world"));
        auto response = client->readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "POST /upload 11 " + CertificateFingerprint::sha256Hex("hello world"));
    }
    for (const auto& r : origin.requests()) EXPECT_EQ(r.header("expect"), std::nullopt) << "Expect was forwarded";
}

TEST_F(ConnectionTest, SeveralMebibytesOfPostBodyReachTheOriginIntact) {
    const std::string body = randomBytes(6 * 1024 * 1024 + 17);
    const std::string file = (dir.path() / "body.bin").string();
    std::ofstream(file, std::ios::binary).write(body.data(), static_cast<std::streamsize>(body.size()));

    auto r = curl({"--data-binary", "@" + file, "-H", "Content-Type: application/octet-stream",
                   std::string("https://") + kHost + "/upload"});
    ASSERT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_EQ(r.output, "POST /upload " + std::to_string(body.size()) + " " + CertificateFingerprint::sha256Hex(body));
}

// The request-body limit is 2^28 bytes: one byte more is refused with 413 and a close after the
// body has been read (known from Content-Length at once, or counted while a chunked body
// arrives); exactly the limit is served. One test per case, so that ctest can run them side by
// side: each moves a quarter of a GiB through the proxy.
struct BodyLimitCase {
    const char* name;
    std::uint64_t size;
    bool chunked;
    int status;
};

void PrintTo(const BodyLimitCase& c, std::ostream* out) { *out << c.name; }

class BodyLimitTest : public ConnectionTest, public ::testing::WithParamInterface<BodyLimitCase> {};

constexpr std::uint64_t kBodyLimit = 268435456;

INSTANTIATE_TEST_SUITE_P(Sizes, BodyLimitTest,
                         ::testing::Values(BodyLimitCase{"OneByteOverWithContentLength", kBodyLimit + 1, false, 413},
                                           BodyLimitCase{"OneByteOverChunked", kBodyLimit + 1, true, 413},
                                           BodyLimitCase{"ExactlyTheLimit", kBodyLimit, false, 200}),
                         [](const ::testing::TestParamInfo<BodyLimitCase>& param) { return std::string(param.param.name); });

TEST_P(BodyLimitTest, IsTwoHundredFiftySixMebibytes) {
    const BodyLimitCase& c = GetParam();
    auto client = openTunnel(kHost);
    ASSERT_TRUE(client);
    const std::string framing =
        c.chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(c.size) + "\r\n";
    ASSERT_TRUE(client->send("POST /big HTTP/1.1\r\nHost: " + std::string(kHost) + "\r\n" + framing + "\r\n"));
    const std::string piece(1 << 20, 'x');
    for (std::uint64_t sent = 0; sent < c.size;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), c.size - sent));
        if (c.chunked) {
            char line[32];
            std::snprintf(line, sizeof line, "%zx\r\n", n);
            ASSERT_TRUE(client->send(line + piece.substr(0, n) + "\r\n"));
        } else {
            ASSERT_TRUE(client->send(std::string_view(piece.data(), n)));
        }
        sent += n;
    }
    if (c.chunked) {
        ASSERT_TRUE(client->send("0\r\n\r\n"));
    }

    auto response = client->readResponse(60s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    if (c.status == 413) {
        EXPECT_EQ(response->rawHead,
                  "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Content-Length: 18\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(response->body, "Payload Too Large\n");
        EXPECT_TRUE(client->waitForClose());
        EXPECT_EQ(origin.requestCount(), 0u) << "the oversized request reached the origin";
    } else {
        EXPECT_EQ(response->body.rfind("POST /big 268435456 ", 0), 0u) << response->body;
        EXPECT_EQ(origin.requestCount(), 1u);
    }
}

// Headers a Connection header names belong to that one hop (RFC 9110): they go no further, in
// either direction.
TEST_F(ConnectionTest, HeadersNamedByConnectionAreNotPassedOn) {
    origin.setHandler([](const RecordedRequest& r) {
        std::string seen;
        for (const auto& [name, value] : r.headers) seen += name + ";";
        return Response::text(200, seen, {{"Connection", "X-Origin-Hop"}, {"X-Origin-Hop", "hop"}, {"X-Kept", "1"}});
    });
    auto client = std::make_unique<ProxyClient>(static_cast<std::uint16_t>(proxyPort));
    ASSERT_EQ(client->connect(std::string(kHost) + ":443"), 200);
    ASSERT_TRUE(client->startTLS(kHost, rootCAFile()));
    ASSERT_TRUE(client->send(get("/v1/models", "Connection: keep-alive, X-Hop, HTTP2-Settings\r\nX-Hop: 1\r\n"
                                               "HTTP2-Settings: AAMAAABkAAQAAP__\r\nX-Other: 2\r\n")));
    auto answer = client->readResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body.find("X-Hop"), std::string::npos) << answer->body;
    EXPECT_EQ(answer->body.find("HTTP2-Settings"), std::string::npos) << answer->body;
    EXPECT_NE(answer->body.find("X-Other"), std::string::npos) << answer->body;
    EXPECT_EQ(answer->header("X-Origin-Hop"), std::nullopt);
    EXPECT_EQ(answer->header("X-Kept"), "1");
}

// A CONNECT naming the proxy's own listener, however it is spelled, is refused: spliced, it would
// come back to the front door, and one client could chain such hops until the proxy ran out of
// descriptors. The same addresses on another port are ordinary splices.
class SelfConnectTest : public ProxyFixture, public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Listening, SelfConnectTest, ::testing::Values("127.0.0.1", "0.0.0.0", "::"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             const std::string address = param.param;
                             return address == "127.0.0.1" ? std::string("OnLoopback")
                                    : address == "::"      ? std::string("OnTheIPv6Wildcard")
                                                           : std::string("OnTheIPv4Wildcard");
                         });

TEST_P(SelfConnectTest, IsRefusedWithBadRequestInEverySpelling) {
    TestHTTPServer origin(originCA.serverContext({"www.example.org"}),
                          [](const RecordedRequest&) { return Response::text(200, "spliced"); });
    listenAddress = GetParam();
    startProxy({});
    const std::string port = std::to_string(proxyPort);
    std::vector<std::string> targets = {"127.0.0.1:" + port,       "localhost:" + port,         "LocalHost.:" + port,
                                        "[::1]:" + port,           "0.0.0.0:" + port,           "[::]:" + port,
                                        "[::ffff:127.0.0.1]:" + port, "127.0.0.1.:" + port};
    if (listenAddress != "127.0.0.1") {
        // On a wildcard, every address of this machine leads to the proxy.
        for (const auto& address : OwnListener::localAddresses()) {
            // A CONNECT host carries no interface scope.
            const std::string text = address.is_v6()
                                         ? "[" + boost::asio::ip::address_v6(address.to_v6().to_bytes()).to_string() + "]"
                                         : address.to_string();
            targets.push_back(text + ":" + port);
        }
    }
    for (const auto& target : targets) {
        SCOPED_TRACE("CONNECT " + target);
        ProxyClient client(static_cast<std::uint16_t>(proxyPort));
        EXPECT_EQ(client.connect(target), 400);
        std::string rest;
        EXPECT_TRUE(client.waitForClose(5s, &rest));
        EXPECT_EQ(rest, "");
    }
    EXPECT_EQ(proxy->output().find(": spliced"), std::string::npos) << proxy->output();

    ProxyClient other(static_cast<std::uint16_t>(proxyPort));
    ASSERT_EQ(other.connect("127.0.0.1:" + std::to_string(origin.port())), 200);
    ASSERT_TRUE(other.startTLS("www.example.org", originCAFile));
    ASSERT_TRUE(other.send("GET / HTTP/1.1\r\nHost: www.example.org\r\n\r\n"));
    auto answer = other.readResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "spliced");
}
