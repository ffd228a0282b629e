// The access log: one line per intercepted request and per splice, saying what happened in words
// that need no source to read; never a header value, a query or a body; off with --quiet. And the
// warning for a client that refuses our leaf: once per host and program, with the fix.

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
    // What happened, status, bytes each way, duration.
    // (Signed out, a routed path goes straight to the origin.)
    EXPECT_NE(request->find("/v1/messages: direct (signed out); status 201, up 11 B, down "), std::string::npos)
        << *request;
    EXPECT_NE(request->find(" ms"), std::string::npos) << *request;

    // A path the rules pass through says so.
    ASSERT_EQ(curl({"https://api.anthropic.com/v1/models"}).output, "created");
    auto passed = proxy->waitForOutput("[access] api.anthropic.com GET /v1/models", 10s);
    ASSERT_TRUE(passed) << proxy->output();
    EXPECT_NE(passed->find("/v1/models: direct (pass-through); status 201, up 0 B, down "), std::string::npos)
        << *passed;
}

TEST_F(AccessLogTest, SplicesAreLoggedAndNothingSecretIs) {
    startProxy({origin.connectTo("api.anthropic.com"), spliced.connectTo("www.example.org")});
    exchange();
    auto splice = proxy->waitForOutput("[access] www.example.org:443: spliced (not intercepted); up ", 10s);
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

// curl without our root refuses the leaf with an "unknown CA" alert: the default log says so once,
// naming the program, the host, the alert and the fix; the same refusal again adds nothing.
TEST_F(AccessLogTest, AClientRefusingOurLeafIsNamedOnceWithTheFix) {
    startProxy({origin.connectTo("api.anthropic.com")});
    const std::vector<std::string> untrusting = {"curl", "-sS", "--proxy", proxyURL(), "--cacert", originCAFile,
                                                 "https://api.anthropic.com/v1/models"};
    auto first = runCommand(untrusting);
    ASSERT_NE(first.exitCode, 0) << first.output;
    auto line = proxy->waitForOutput("refused our certificate for api.anthropic.com", 10s);
    ASSERT_TRUE(line) << proxy->output();
    EXPECT_NE(line->find(" warning [engine] "), std::string::npos) << *line; // the default level shows it
    EXPECT_NE(line->find("curl (pid "), std::string::npos) << *line;
    EXPECT_NE(line->find("(unknown CA)"), std::string::npos) << *line;
    EXPECT_NE(line->find("eval \"$(verdaquin env"), std::string::npos) << *line;
    EXPECT_NE(line->find("verdaquin trust --install"), std::string::npos) << *line;

    auto second = runCommand(untrusting);
    ASSERT_NE(second.exitCode, 0) << second.output;
    // A request that works afterwards: its access line shows the proxy is past the refusal.
    ASSERT_EQ(curl({"https://api.anthropic.com/v1/models"}).output, "created");
    ASSERT_TRUE(proxy->waitForOutput("[access] api.anthropic.com GET /v1/models", 10s)) << proxy->output();
    std::this_thread::sleep_for(200ms);
    const std::string all = proxy->output();
    EXPECT_EQ(all.find("refused our certificate"), all.rfind("refused our certificate")) << all;
}
