// No secret leaves the session file. The built binary runs with --verbose and is handed a
// session whose refresh credential and tokens are canaries; it refreshes tokens against the fake
// platform (failing, then succeeding), routes through a routing proxy that answers, answers 503,
// rejects the token and finally refuses connections, and answers control
// commands. Neither canary may appear in anything the proxy or the commands print, in any control
// answer, nor in any file of the state and temporary directories but the session file.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "VerdaquinCore/Account/Endpoints.hpp"
#include "VerdaquinCore/Support/Files.hpp"
#include "tests/Account/PlatformTestSupport.hpp"
#include "tests/e2e/ProxyFixture.hpp"
#include "tests/support/FakePlatform.hpp"
#include "tests/support/FakeRoutingProxy.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;
using Endpoint = FakePlatform::Endpoint;

namespace {

constexpr const char* kHost = "api.anthropic.com";
// Distinct enough never to turn up by accident; each is also looked for in part (any 12
// characters of it), so a shortened or cut form counts as a leak too.
const std::string kRefreshCanary = "rc-CANARY-6f1d0c9e2b7a4f35a8e1";
const std::string kStaleTokenCanary = "tk-CANARY-stale-93c2a1f07d5e4b68";
const std::string kFreshTokenCanary = "tk-CANARY-fresh-5b0e7d2c19a84f63";

std::vector<std::string> leakedIn(const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& secret : {kRefreshCanary, kStaleTokenCanary, kFreshTokenCanary})
        for (std::size_t at = 0; at + 12 <= secret.size(); ++at)
            if (text.find(secret.substr(at, 12)) != std::string::npos) {
                found.push_back(secret);
                break;
            }
    return found;
}

} // namespace

class SecretsEndToEndTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path stateDir = dir.path() / "state";
    std::filesystem::path tmpDir = dir.path() / "tmp";
    TestCA originCA;
    std::string originCAFile = (dir.path() / "origin-ca.pem").string();
    FakePlatform platform{{std::string(Endpoints::productionPlatformHost)}};
    std::atomic<int> routerMode{0}; // 0 answers, 1 answers 503, 2 rejects the token, 3 hangs up
    FakeRoutingProxy router{[this](const RecordedRequest& r) {
        switch (routerMode.load()) {
        case 1:
            return Response::text(503, "busy");
        case 2:
            return Response::text(401, R"({"error":"invalid token"})");
        case 3:
            return Response::closeWithoutAnswer();
        default:
            return Response::text(200, "routed " + r.target);
        }
    }};
    TestHTTPServer origin{originCA.serverContext({kHost}),
                          [](const RecordedRequest& r) { return Response::text(200, "origin " + r.target); }};
    std::unique_ptr<ChildProcess> proxy;
    int proxyPort = 0;
    /// Everything each command printed, for the final check.
    std::vector<std::pair<std::string, std::string>> printed;

    SecretsEndToEndTest() {
        originCA.writeCA(originCAFile);
        std::filesystem::create_directories(tmpDir);
    }

    std::vector<std::string> withTmp(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"env", "TMPDIR=" + tmpDir.string()});
        return argv;
    }

    CommandResult run(const std::string& what, std::vector<std::string> argv, const std::string& input = {}) {
        auto r = runCommand(withTmp(std::move(argv)), input, 60s);
        printed.emplace_back(what, r.output + r.errors);
        return r;
    }

    CommandResult cli(std::vector<std::string> args, const std::string& input = {}) {
        std::vector<std::string> argv{verdaquinBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"--state-dir", stateDir.string()});
        std::string what = "verdaquin";
        for (const auto& a : args) what += " " + a;
        return run(what, argv, input);
    }

    CommandResult curlPost(const std::string& path) {
        return run("curl " + path, {"curl", "-sS", "--proxy", "http://127.0.0.1:" + std::to_string(proxyPort), "--cacert",
                                    (stateDir / "ca-cert.pem").string(), "--max-time", "30", "-X", "POST", "-d",
                                    "{}", std::string("https://") + kHost + path});
    }
};

TEST_F(SecretsEndToEndTest, NeitherTheRefreshCredentialNorAnyTokenIsPrintedOrWrittenElsewhere) {
    std::vector<std::string> argv = {verdaquinBinary(), "run", "--verbose", "--state-dir", stateDir.string(),
                                     "--listen", "127.0.0.1:0", "--proxy-base", router.base(), "--no-rules-refresh",
                                     "--ca-file", originCAFile, "--connect-to", origin.connectTo(kHost).text()};
    const auto platformReach = platform.sessionConfiguration();
    for (const auto& file : platformReach.extraCAFiles) argv.insert(argv.end(), {"--ca-file", file});
    for (const auto& route : platformReach.connectTo) argv.insert(argv.end(), {"--connect-to", route.text()});
    proxy = std::make_unique<ChildProcess>(withTmp(argv));
    const auto line = proxy->waitForOutput("engine listening on 127.0.0.1:", 20s);
    ASSERT_TRUE(line) << proxy->output();
    proxyPort = std::stoi(line->substr(line->rfind(':') + 1));

    // The session: a token long expired, so the first routed request refreshes it.
    const auto sessionFile = dir.path() / "session-in.json";
    writeFileAtomically(sessionFile,
                        R"({"apiBase":"https://platform.verdaquin.ai/api/us1/","email":"user@example.com",)"
                        R"("refreshCredential":")" + kRefreshCanary + R"(","region":"us1","token":")" +
                            kStaleTokenCanary + R"(","tokenExpiresAt":"2001-01-01T00:00:00Z"})",
                        0600);
    auto r = cli({"set-session", sessionFile.string()});
    ASSERT_EQ(r.exitCode, 0) << r.errors;
    std::filesystem::remove(sessionFile); // only the proxy's own copy may hold the canaries now

    // The refresh fails (the platform is down, then refuses the credential): requests fail open.
    platform.overrideAnswer(Endpoint::token, jsonAnswer(500, R"({"error":"server_error","message":"down"})"));
    EXPECT_EQ(curlPost("/v1/messages?step=platform-down").output, "origin /v1/messages?step=platform-down");
    platform.overrideAnswer(Endpoint::token, jsonAnswer(401, R"({"error":"invalid_credential"})"));
    EXPECT_EQ(curlPost("/v1/messages?step=credential-refused").output, "origin /v1/messages?step=credential-refused");

    // Then it works: the request is routed with the fresh token.
    platform.overrideAnswer(Endpoint::token, jsonAnswer(200, R"({"token":")" + kFreshTokenCanary + R"(","expiresIn":3600})"));
    EXPECT_EQ(curlPost("/v1/messages?step=routed").output, "routed /api.anthropic.com/v1/messages?step=routed");
    const auto routed = router.routedRequests();
    ASSERT_FALSE(routed.empty());
    // The canary really is what the proxy authenticates with: its absence below means something.
    EXPECT_NE(routed.back().header("X-Verdaquin-Device").value_or("").find(kFreshTokenCanary), std::string::npos);

    // The routing proxy misbehaves: busy, refusing the token (one forced refresh and resend), then
    // hanging up without an answer.
    for (int mode : {1, 2, 3}) {
        routerMode = mode;
        const std::string path = "/v1/messages?step=router-" + std::to_string(mode);
        const auto answer = curlPost(path);
        EXPECT_EQ(answer.exitCode, 0) << path << ": " << answer.errors;
    }
    router.stop();
    EXPECT_EQ(curlPost("/v1/messages?step=router-gone").output, "origin /v1/messages?step=router-gone");

    // Control messages, good and bad.
    EXPECT_EQ(cli({"status"}).exitCode, 0);
    EXPECT_EQ(cli({"status", "--json"}).exitCode, 0);
    cli({"message"}, R"({"type":"hello","v":1})");
    cli({"message"}, R"({"type":"status","v":1})");
    cli({"message"}, R"({"type":"setSession","v":1,"session":{"refreshCredential":")" + kRefreshCanary + "\"}}");
    cli({"message"}, "not json " + kRefreshCanary);
    const auto brokenSession = dir.path() / "broken-session.json";
    writeFileAtomically(brokenSession, R"({"refreshCredential":")" + kRefreshCanary + R"(","token":)", 0600);
    cli({"set-session", brokenSession.string()});
    std::filesystem::remove(brokenSession);

    proxy->signal(SIGTERM);
    proxy->wait(10s);
    printed.emplace_back("verdaquin run --verbose", proxy->output());

    for (const auto& [what, text] : printed) EXPECT_EQ(leakedIn(text), std::vector<std::string>{}) << what << ":\n" << text;

    // The proxy kept the session (and with it the credential and the fresh token) ...
    const auto session = readFile(stateDir / "session.json");
    ASSERT_TRUE(session);
    EXPECT_NE(session->find(kRefreshCanary), std::string::npos);
    EXPECT_NE(session->find(kFreshTokenCanary), std::string::npos);
    // ... and no other file holds either.
    std::size_t filesRead = 0;
    for (const auto& root : {stateDir, tmpDir}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file() || entry.path() == stateDir / "session.json") continue;
            ++filesRead;
            const auto bytes = readFile(entry.path());
            EXPECT_EQ(leakedIn(bytes.value_or("")), std::vector<std::string>{}) << entry.path();
        }
    }
    EXPECT_GT(filesRead, 0u); // at least the root certificate was looked at
}
