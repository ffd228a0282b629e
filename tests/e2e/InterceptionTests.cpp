#include <gtest/gtest.h>

#include "tests/e2e/ProxyFixture.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;

namespace {

std::string certificateSubjectSeen(const std::string& proxyPort, const std::string& host, const std::string& caFile) {
    auto r = runCommand({"openssl", "s_client", "-proxy", "127.0.0.1:" + proxyPort, "-connect", host + ":443",
                         "-servername", host, "-CAfile", caFile, "-verify_return_error"},
                        "", 20s);
    return r.output;
}

} // namespace

class InterceptionTest : public ProxyFixture {};

TEST_F(InterceptionTest, CoveredHostIsInterceptedWithOurLeaf) {
    TestHTTPServer origin(originCA.serverContext({"api.anthropic.com"}), [](const RecordedRequest& r) {
        return Response::text(200, "origin says hi to " + r.target);
    });
    startProxy({origin.connectTo("api.anthropic.com")});

    auto r = curl({"https://api.anthropic.com/v1/models?x=1"});
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_EQ(r.output, "origin says hi to /v1/models?x=1");
    ASSERT_EQ(origin.requestCount(), 1u);
    EXPECT_EQ(origin.requests()[0].header("host"), "api.anthropic.com");

    const std::string seen = certificateSubjectSeen(std::to_string(proxyPort), "api.anthropic.com", rootCAFile());
    EXPECT_NE(seen.find("subject=CN = api.anthropic.com, O = Verdaquin"), std::string::npos) << seen;
    EXPECT_NE(seen.find("issuer=CN = Verdaquin Local CA, O = Verdaquin"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Verify return code: 0 (ok)"), std::string::npos) << seen;
}

TEST_F(InterceptionTest, UncoveredHostIsSplicedAndShowsTheOriginCertificate) {
    TestHTTPServer origin(originCA.serverContext({"www.example.org"}), [](const RecordedRequest&) {
        return Response::text(200, "spliced");
    });
    startProxy({origin.connectTo("www.example.org")});

    // Only the origin's own CA is trusted: the handshake succeeds only if nobody intercepted it.
    auto r = runCommand({"curl", "-sS", "--proxy", proxyURL(), "--cacert", originCAFile, "https://www.example.org/"});
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_EQ(r.output, "spliced");
    const std::string seen = certificateSubjectSeen(std::to_string(proxyPort), "www.example.org", originCAFile);
    EXPECT_NE(seen.find("issuer=O = Verdaquin Tests, CN = Verdaquin Test Root"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("Verdaquin Local CA"), std::string::npos) << seen;
}
