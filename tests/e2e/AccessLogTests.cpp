// The access log: one line per intercepted request and per splice, saying what happened; never a
// header value, a query or a body; off with --quiet.

#include <gtest/gtest.h>

#include <thread>

#include "tests/e2e/ProxyFixture.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;

class AccessLogTest : public ProxyFixture {
protected:
    TestHTTPServer origin{originCA.serverContext({"api.anthropic.com"}),
                          [](const RecordedRequest&) { return Response::text(201, "created"); }};
    TestHTTPServer spliced{originCA.serverContext({"www.example.org"}),
                           [](const RecordedRequest&) { return Response::text(200, "spliced"); }};

    void exchange() {
        auto r = curl({"-X", "POST", "-H", "Authorization: Bearer header-secret", "--data", "body-secret",
                       "https://api.anthropic.com/v1/messages?key=query-secret"});
        ASSERT_EQ(r.output, "created") << r.errors;
        auto s = runCommand({"curl", "-sS", "--proxy", proxyURL(), "--cacert", originCAFile, "https://www.example.org/"});
        ASSERT_EQ(s.output, "spliced") << s.errors;
    }
};

TEST_F(AccessLogTest, EachRequestAndSpliceGetsOneLineWithoutSecrets) {
    startProxy({origin.connectTo("api.anthropic.com"), spliced.connectTo("www.example.org")});
    exchange();
    auto request = proxy->waitForOutput("[access] api.anthropic.com POST /v1/messages", 10s);
    ASSERT_TRUE(request) << proxy->output();
    // Decision, outcome, status, bytes each way, duration.
    // (Signed out, a routed path goes straight to the origin.)
    EXPECT_NE(request->find("/v1/messages route direct (signed out) 201 up 11 B down "), std::string::npos)
        << *request;
    EXPECT_NE(request->find(" ms"), std::string::npos) << *request;
}

TEST_F(AccessLogTest, SplicesAreLoggedAndNothingSecretIs) {
    startProxy({origin.connectTo("api.anthropic.com"), spliced.connectTo("www.example.org")});
    exchange();
    auto splice = proxy->waitForOutput("[access] www.example.org:443 splice up ", 10s);
    ASSERT_TRUE(splice) << proxy->output();
    const std::string all = proxy->output();
    for (const char* secret : {"header-secret", "body-secret", "query-secret", "key="})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in:\n" << all;
}

TEST_F(AccessLogTest, QuietTurnsItOff) {
    startProxy({origin.connectTo("api.anthropic.com"), spliced.connectTo("www.example.org")}, {"--quiet"});
    exchange();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(proxy->output().find("[access]"), std::string::npos) << proxy->output();
}
