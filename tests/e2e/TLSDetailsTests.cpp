// What strict TLS clients see of an intercepted connection: ALPN that never settles on anything
// but HTTP/1.1, clients that cannot speak it spliced to the origin instead, close_notify at the
// end of an answer, and leaves that other TLS stacks accept. Real clients: openssl s_client,
// curl, Node.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/e2e/ProxyFixture.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;

namespace {

const std::string kHost = "api.anthropic.com";

// A TLS client in Node through the proxy's CONNECT: prints "ok <alpn>" after a verified
// handshake, or "error <code>".
const char* kNodeClient = R"JS(
const http = require('http'), tls = require('tls'), fs = require('fs');
const [proxyPort, host, caFile, alpn] = process.argv.slice(2);
const req = http.request({host: '127.0.0.1', port: +proxyPort, method: 'CONNECT', path: host + ':443'});
req.on('connect', (res, socket) => {
  const options = {socket, servername: host, ca: fs.readFileSync(caFile)};
  if (alpn) options.ALPNProtocols = alpn.split(',');
  const t = tls.connect(options, () => {
    console.log('ok ' + (t.alpnProtocol || 'none') + ' ' + t.authorized);
    t.end(); socket.destroy();
  });
  t.on('error', (e) => { console.log('error ' + e.code); socket.destroy(); });
});
req.on('error', (e) => console.log('error ' + e.code));
req.end();
)JS";

} // namespace

class TLSDetailsTest : public ProxyFixture {
protected:
    void SetUp() override {
        // The origin agrees on h2 with a client that offers only that, as the real ones do; the
        // proxy's own requests (which offer both) get HTTP/1.1, all this test server speaks.
        origin = std::make_unique<TestHTTPServer>(originCA.serverContext({kHost}, {}, {"http/1.1", "h2"}),
                                                  [](const RecordedRequest&) { return Response::text(200, "hello"); });
        startProxy({origin->connectTo(kHost)});
    }

    /// s_client through the proxy, trusting `caFile` (our root unless given).
    CommandResult sClient(std::vector<std::string> extra, const std::string& input = {}, std::string caFile = {}) {
        std::vector<std::string> argv = {"openssl", "s_client", "-proxy", "127.0.0.1:" + std::to_string(proxyPort),
                                         "-connect", kHost + ":443", "-servername", kHost, "-CAfile",
                                         caFile.empty() ? rootCAFile() : caFile};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return runCommand(argv, input, 20s);
    }

    std::unique_ptr<TestHTTPServer> origin;
};

// Interception agrees on HTTP/1.1 or nothing. A client that offers protocols without it (a gRPC
// client offering h2 only) is not refused: it is spliced to the origin, whose certificate it
// sees, and the log says so.
TEST_F(TLSDetailsTest, OnlyHTTP11IsEverAgreedAndClientsWithoutItAreSplicedToTheOrigin) {
    struct Case {
        const char* alpn; // empty: the client offers no ALPN
        bool spliced;
        const char* agreed;
    };
    const Case cases[] = {
        {"h2", true, "ALPN protocol: h2"},
        {"h2,h3", true, "ALPN protocol: h2"},
        {"h2,http/1.1", false, "ALPN protocol: http/1.1"},
        {"http/1.1", false, "ALPN protocol: http/1.1"},
        {"", false, "No ALPN negotiated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("openssl s_client -alpn ") + c.alpn);
        std::vector<std::string> extra;
        if (*c.alpn) {
            extra.push_back("-alpn");
            extra.push_back(c.alpn);
        }
        // A spliced client trusts the origin's root only, an intercepted one ours only: the
        // handshake verifies only with the certificate each should see.
        const auto r = sClient(extra, "", c.spliced ? originCAFile : rootCAFile());
        const std::string all = r.output + r.errors;
        EXPECT_NE(all.find("Verify return code: 0 (ok)"), std::string::npos) << all;
        EXPECT_NE(all.find(c.agreed), std::string::npos) << all;
        if (c.spliced) {
            EXPECT_NE(all.find("issuer=O = Verdaquin Tests, CN = Verdaquin Test Root"), std::string::npos) << all;
            EXPECT_EQ(all.find("Verdaquin Local CA"), std::string::npos) << all;
        } else {
            EXPECT_NE(all.find("issuer=CN = Verdaquin Local CA, O = Verdaquin"), std::string::npos) << all;
        }
    }
    EXPECT_TRUE(proxy->waitForOutput("spliced api.anthropic.com: the client speaks only h2, h3", 5s))
        << proxy->output();
    EXPECT_NE(proxy->output().find("spliced api.anthropic.com: the client speaks only h2\n"), std::string::npos)
        << proxy->output();
    EXPECT_EQ(origin->requestCount(), 0u);

    // curl offers h2 and http/1.1 and gets HTTP/1.1.
    const auto r = curl({"-w", " %{http_version}", "https://" + kHost + "/v1/models"});
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_EQ(r.output, "hello 1.1");
}

TEST_F(TLSDetailsTest, NodeClientsGetTheOriginForH2OnlyAndAcceptOurLeaves) {
    if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    const std::string script = (dir.path() / "client.js").string();
    std::ofstream(script) << kNodeClient;
    struct Case {
        const char* alpn;
        std::string caFile;
        const char* expected;
    };
    const Case cases[] = {
        {"h2", originCAFile, "ok h2 true"},
        {"h2,http/1.1", rootCAFile(), "ok http/1.1 true"},
        {"", rootCAFile(), "ok none true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alpn);
        const auto r = runCommand({"node", script, std::to_string(proxyPort), kHost, c.caFile, c.alpn}, "", 30s);
        EXPECT_EQ(r.output, std::string(c.expected) + "\n") << r.errors;
    }
}

TEST_F(TLSDetailsTest, AnAnswerThatClosesTheConnectionEndsWithCloseNotify) {
    const std::string request = "GET /v1/models HTTP/1.1\r\nHost: " + kHost + "\r\nConnection: close\r\n\r\n";
    const auto r = sClient({"-msg", "-ign_eof"}, request);
    const std::string all = r.output + r.errors;
    EXPECT_NE(all.find("hello"), std::string::npos) << all;
    EXPECT_NE(all.find("close_notify"), std::string::npos) << all;
    EXPECT_EQ(all.find("unexpected eof"), std::string::npos) << all;
}

TEST_F(TLSDetailsTest, OldProtocolsAndWeakSuitesAreRefusedAndOurSuiteOrderHolds) {
    // s_client prints the agreed protocol and suite ("Protocol  : TLSv1.2", "Cipher    : ...");
    // a refused handshake prints "Cipher is (NONE)" or no session at all.
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool handshakes;
        const char* cipher; // the suite agreed on, when it handshakes
    };
    const Case cases[] = {
        {"TLS 1.1", {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, false, ""},
        {"TLS 1.0", {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, false, ""},
        {"TLS 1.2 with a suite without forward secrecy", {"-tls1_2", "-cipher", "AES128-SHA:AES128-GCM-SHA256"}, false, ""},
        {"TLS 1.2 with CBC suites only", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384"}, false,
         ""},
        {"TLS 1.2, client defaults", {"-tls1_2"}, true, "ECDHE-ECDSA-AES256-GCM-SHA384"},
        // The client lists the weaker AEAD first; the server's order picks AES-256.
        {"TLS 1.2, weaker AEAD listed first",
         {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384"}, true,
         "ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"TLS 1.2, only ChaCha20-Poly1305", {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, true,
         "ECDHE-ECDSA-CHACHA20-POLY1305"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = sClient(c.options);
        const bool agreed = r.output.find("New, TLSv1.2, Cipher is ") != std::string::npos;
        EXPECT_EQ(agreed, c.handshakes) << r.output << r.errors;
        if (c.handshakes) {
            EXPECT_NE(r.output.find(std::string("Cipher is ") + c.cipher), std::string::npos) << r.output;
        }
    }
    // Renegotiation is refused: "R" asks s_client for one, after which the connection fails.
    const auto r = sClient({"-tls1_2"}, "R\n");
    EXPECT_NE(r.errors.find("RENEGOTIATING"), std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find("no renegotiation"), std::string::npos) << r.errors;
}
