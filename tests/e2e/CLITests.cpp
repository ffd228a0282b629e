// The person-facing commands of the built binary: sign-in against the local fake platform (pasted
// link, link handed over by a second process, refusals), wallet and sign-out; real clients (curl,
// Python httpx and requests, Node) through `verdaquin exec`; status, rules check and doctor.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <sstream>
#include <regex>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "VerdaquinCore/Support/Files.hpp"
#include "VerdaquinCore/Support/Json.hpp"
#include "tests/e2e/ProxyFixture.hpp"
#include "tests/support/FakePlatform.hpp"
#include "tests/support/MachineLock.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;

namespace {

const std::string kTransferToken = "tt-4f1c+9a/0d";
const std::string kAPIBase = "https://platform.verdaquin.ai/api/eu1";

// The documented link form, written out here rather than by the program's own writer.
std::string approvalLink(const std::string& state, const std::string& token = kTransferToken) {
    const auto encoded = [](const std::string& value) {
        std::string out;
        char hex[4];
        for (unsigned char c : value) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
                out += static_cast<char>(c);
            } else {
                std::snprintf(hex, sizeof hex, "%%%02X", c);
                out += hex;
            }
        }
        return out;
    };
    return "verdaquin:sign-in?transferToken=" + encoded(token) + "&apiBase=" + encoded(kAPIBase) +
           "&region=eu1&state=" + encoded(state);
}

} // namespace

class CLITest : public ProxyFixture {
protected:
    FakePlatform platform{{"platform.verdaquin.ai", "platform.staging.verdaquin.ai"}};

    /// `verdaquin ARGS --state-dir S` plus the seams that reach the fake platform.
    std::vector<std::string> withPlatform(std::vector<std::string> args) const {
        std::vector<std::string> argv{verdaquinBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"--state-dir", stateDir, "--ca-file", platform.sessionConfiguration().extraCAFiles[0]});
        for (const auto& c : platform.sessionConfiguration().connectTo) argv.insert(argv.end(), {"--connect-to", c.text()});
        return argv;
    }
    CommandResult cli(std::vector<std::string> args, const std::string& input = {}) {
        std::vector<std::string> argv{verdaquinBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"--state-dir", stateDir});
        return runCommand(argv, input, 60s);
    }
    std::filesystem::path sessionFile() const { return std::filesystem::path(stateDir) / "session.json"; }
};

TEST_F(CLITest, SignInWithAPastedLinkAndItsRefusals) {
    struct Case {
        const char* name;
        std::optional<Response> exchangeAnswer; // nothing: the platform's own answer
        std::string linkState;                  // the state the pasted link carries
        int exitCode;
        std::string errors;
        std::size_t exchanges;
    } cases[] = {
        {"denied", Response::text(400, R"({"error":"access_denied"})", {{"Content-Type", "application/json"}}), "S1", 1,
         "verdaquin: Sign-in was declined in the browser.\n", 1},
        {"expired", Response::text(400, R"({"error":"expired_token"})", {{"Content-Type", "application/json"}}), "S1", 1,
         "verdaquin: The sign-in code expired. Try again.\n", 1},
        // Ignored, and the sign-in waits on for its own link (here until its wait ends).
        {"state mismatch", std::nullopt, "another-attempt", 1,
         "verdaquin: ignored a sign-in link that belongs to another sign-in\n"
         "verdaquin: no sign-in link arrived in time; run verdaquin sign-in again\n",
         0},
        {"signed in", std::nullopt, "S1", 0, "", 1},
    };
    platform.addTransferToken(kTransferToken, "rc-1", "ada@example.com");
    std::size_t exchangesBefore = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.exchangeAnswer)
            platform.overrideAnswer(FakePlatform::Endpoint::credentialExchange, *c.exchangeAnswer);
        else
            platform.clearOverride(FakePlatform::Endpoint::credentialExchange);
        // Some text that is no link first: refused with its reason, and the sign-in keeps waiting.
        auto r = runCommand(withPlatform({"sign-in", "--no-browser", "--state", "S1", "--wait", "3"}),
                            "hello\n" + approvalLink(c.linkState) + "\n", 60s);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.output << r.errors;
        EXPECT_NE(r.output.find("https://platform.verdaquin.ai/login/app?state=S1"), std::string::npos) << r.output;
        EXPECT_TRUE(r.errors.starts_with("verdaquin: this is not a Verdaquin sign-in link")) << r.errors;
        EXPECT_EQ(r.errors.substr(r.errors.find('\n') + 1), c.errors);
        EXPECT_EQ(platform.count(FakePlatform::Endpoint::credentialExchange) - exchangesBefore, c.exchanges);
        exchangesBefore = platform.count(FakePlatform::Endpoint::credentialExchange);
        EXPECT_EQ(std::filesystem::exists(sessionFile()), c.exitCode == 0);
    }
    // Without a running proxy, the session is stored for the next `verdaquin run`.
    const Json stored = parseJSON(readFile(sessionFile()).value_or("{}"));
    EXPECT_EQ(stored.value("email", ""), "ada@example.com");
    EXPECT_EQ(stored.value("apiBase", ""), "https://platform.verdaquin.ai/api/eu1/");
    EXPECT_EQ(stored.value("refreshCredential", ""), "rc-1");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(stateDir) / "sign-in.pending"));

    // No link ever: the wait ends with a sentence, not a hang.
    auto r = runCommand(withPlatform({"sign-in", "--no-browser", "--wait", "1"}), "", 30s);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.errors, "verdaquin: no sign-in link arrived in time; run verdaquin sign-in again\n");
}

TEST_F(CLITest, LinkHandedOverSignsTheRunningProxyInThenWalletAndSignOut) {
    startProxy({});
    platform.addTransferToken(kTransferToken, "rc-2", "grace@example.com");
    platform.setWalletBody(R"({"currency":"EUR","limitMinor":5000,"spentMinor":1234,"remainingMinor":3766})");

    // No sign-in waits yet: the handler says so.
    auto early = cli({"sign-in", "--approval", approvalLink("x")});
    EXPECT_EQ(early.exitCode, 1);
    EXPECT_NE(early.errors.find("no `verdaquin sign-in` is waiting"), std::string::npos) << early.errors;
    EXPECT_EQ(cli({"sign-in", "--approval", "https://example.com/"}).exitCode, 2);

    ChildProcess waiting(withPlatform({"sign-in", "--no-browser"}));
    auto line = waiting.waitForOutput("login/app?state=", 20s);
    ASSERT_TRUE(line) << waiting.output();
    const std::string state = line->substr(line->find("state=") + 6);
    auto handed = cli({"sign-in", "--approval", approvalLink(state)});
    EXPECT_EQ(handed.exitCode, 0) << handed.errors;
    EXPECT_EQ(waiting.wait(30s), 0) << waiting.output();
    EXPECT_NE(waiting.output().find("Signed in as grace@example.com; the running proxy uses the session now."),
              std::string::npos)
        << waiting.output();
    EXPECT_NE(cli({"status"}).output.find("Signed in:        yes"), std::string::npos);

    auto wallet = runCommand(withPlatform({"wallet"}), "", 60s);
    EXPECT_EQ(wallet.exitCode, 0) << wallet.errors;
    EXPECT_NE(wallet.output.find("Spent:      12.34 EUR"), std::string::npos) << wallet.output;
    EXPECT_NE(wallet.output.find("Remaining:  37.66 EUR"), std::string::npos) << wallet.output;
    auto walletJSON = runCommand(withPlatform({"wallet", "--json"}), "", 60s);
    EXPECT_EQ(walletJSON.output, R"({"currency":"EUR","limitMinor":5000,"remainingMinor":3766,"spentMinor":1234})" "\n");

    auto out = cli({"sign-out"});
    EXPECT_EQ(out.exitCode, 0) << out.errors;
    EXPECT_EQ(out.output, "Signed out.\n");
    EXPECT_FALSE(std::filesystem::exists(sessionFile()));
    auto walletSignedOut = runCommand(withPlatform({"wallet"}), "", 60s);
    EXPECT_EQ(walletSignedOut.exitCode, 1);
    EXPECT_EQ(walletSignedOut.errors, "verdaquin: You're not signed in. Sign in with: verdaquin sign-in\n");
}

// Any web page can open a "verdaquin:" link, and the link handler hands it to the waiting
// sign-in: one that belongs to another sign-in must not end this one.
TEST_F(CLITest, AHandedOverLinkOfAnotherSignInIsIgnoredAndTheSignInWaitsForItsOwn) {
    platform.addTransferToken(kTransferToken, "rc-3", "lin@example.com");
    ChildProcess waiting(withPlatform({"sign-in", "--no-browser"}));
    auto line = waiting.waitForOutput("login/app?state=", 20s);
    ASSERT_TRUE(line) << waiting.output();
    const std::string state = line->substr(line->find("state=") + 6);

    auto stray = cli({"sign-in", "--approval", approvalLink("not-" + state)});
    EXPECT_EQ(stray.exitCode, 0) << stray.errors;
    EXPECT_TRUE(waiting.waitForOutput("verdaquin: ignored a sign-in link that belongs to another sign-in", 20s))
        << waiting.output();
    EXPECT_EQ(platform.count(FakePlatform::Endpoint::credentialExchange), 0u);

    // Still waiting: its own link is taken and completes the sign-in.
    auto handed = cli({"sign-in", "--approval", approvalLink(state)});
    EXPECT_EQ(handed.exitCode, 0) << handed.errors << waiting.output();
    EXPECT_EQ(waiting.wait(30s), 0) << waiting.output();
    EXPECT_NE(waiting.output().find("Signed in as lin@example.com; `verdaquin run` will use the session."),
              std::string::npos)
        << waiting.output();
    EXPECT_EQ(platform.count(FakePlatform::Endpoint::credentialExchange), 1u);
}

TEST_F(CLITest, RealClientsWorkThroughExec) {
    TestHTTPServer origin(originCA.serverContext({"api.anthropic.com"}),
                          [](const RecordedRequest& r) { return Response::text(200, "models for " + r.target); });
    startProxy({origin.connectTo("api.anthropic.com")});
    const std::string url = "https://api.anthropic.com/v1/models";
    const std::string expected = "models for /v1/models";

    // Node 20 ignores the proxy variables even with NODE_USE_ENV_PROXY=1 (honoured from 22.21
    // and 24): there the script opens the tunnel itself; the trust still comes from
    // NODE_EXTRA_CA_CERTS alone.
    const std::string node = R"(
const http = require("http"), https = require("https"), tls = require("tls");
const target = new URL(process.argv[1]);
const major = Number(process.versions.node.split(".")[0]);
const print = (res) => { let body = ""; res.on("data", (d) => body += d); res.on("end", () => process.stdout.write(body)); };
if (major >= 24 && process.env.NODE_USE_ENV_PROXY === "1") {
  https.get(target, print).on("error", (e) => { console.error(e.message); process.exit(1); });
} else {
  const proxy = new URL(process.env.HTTPS_PROXY);
  http.request({ host: proxy.hostname, port: proxy.port, method: "CONNECT", path: target.hostname + ":443" })
    .on("connect", (res, socket) => {
      https.get({ hostname: target.hostname, path: target.pathname,
                  createConnection: () => tls.connect({ socket, servername: target.hostname }) }, print)
        .on("error", (e) => { console.error(e.message); process.exit(1); });
    }).end();
})";
    struct Client {
        const char* name;
        std::vector<std::string> argv;
    } clients[] = {
        {"curl", {"curl", "-sS", "--max-time", "30", url}},
        {"httpx", {"/usr/bin/python3", "-c", "import httpx,sys; print(httpx.get(sys.argv[1]).text, end='')", url}},
        {"requests", {"/usr/bin/python3", "-c", "import requests,sys; print(requests.get(sys.argv[1]).text, end='')", url}},
        {"node", {"node", "-e", node, url}},
    };
    for (const auto& c : clients) {
        SCOPED_TRACE(c.name);
        // A shell with none of the variables: exec alone sets them up; an existing NO_PROXY stays.
        std::vector<std::string> argv{"env",        "-u", "SSL_CERT_FILE", "-u", "REQUESTS_CA_BUNDLE", "-u",
                                      "CURL_CA_BUNDLE", "-u", "NODE_EXTRA_CA_CERTS", "-u", "HTTPS_PROXY",
                                      "NO_PROXY=localhost", verdaquinBinary(), "exec", "--state-dir", stateDir, "--"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        auto r = runCommand(argv, "", 60s);
        EXPECT_EQ(r.exitCode, 0) << r.errors;
        EXPECT_EQ(r.output, expected) << r.errors;
    }
    EXPECT_EQ(origin.requestCount(), std::size(clients));

    auto env = runCommand({"env", "NO_PROXY=localhost", verdaquinBinary(), "exec", "--state-dir", stateDir, "--", "env"});
    EXPECT_NE(env.output.find("NO_PROXY=localhost\n"), std::string::npos);
    EXPECT_NE(env.output.find("NODE_USE_ENV_PROXY=1\n"), std::string::npos);
    EXPECT_NE(env.output.find("HTTPS_PROXY=" + proxyURL() + "\n"), std::string::npos) << env.output;
    // The bundle holds the system roots and ours.
    const auto bundle = readFile(std::filesystem::path(stateDir) / "ca-bundle.pem").value_or("");
    EXPECT_NE(bundle.find(readFile(rootCAFile()).value_or("-")), std::string::npos);
    EXPECT_GT(bundle.size(), readFile("/etc/ssl/certs/ca-certificates.crt").value_or("").size());

    auto exports = cli({"env"});
    EXPECT_EQ(exports.exitCode, 0);
    EXPECT_NE(exports.output.find("export SSL_CERT_FILE='" + stateDir + "/ca-bundle.pem'\n"), std::string::npos)
        << exports.output;
    auto missing = runCommand({verdaquinBinary(), "exec", "--state-dir", stateDir, "--", "/nonexistent/program"});
    EXPECT_EQ(missing.exitCode, 127);
    EXPECT_EQ(missing.errors, "verdaquin: cannot run /nonexistent/program: No such file or directory\n");
}

TEST_F(CLITest, StatusAndRulesCheck) {
    // Without a proxy: rules check reads the built-in rules and says the root does not exist yet.
    auto offline = cli({"rules", "check", "api.anthropic.com", "/v1/messages", "POST"});
    EXPECT_EQ(offline.exitCode, 0) << offline.errors;
    EXPECT_NE(offline.output.find("Rules:     built-in"), std::string::npos) << offline.output;
    EXPECT_NE(offline.output.find("no root yet"), std::string::npos) << offline.output;
    EXPECT_NE(offline.output.find("Decision:  route (path rule \"/v1/messages\" method POST"), std::string::npos)
        << offline.output;
    EXPECT_NE(cli({"rules", "check", "www.example.org"}).output.find("Decision:  splice"), std::string::npos);
    EXPECT_EQ(cli({"rules", "check", "https://api.anthropic.com/"}).exitCode, 2);
    EXPECT_EQ(cli({"env"}).exitCode, 1); // no root to point at yet

    TestHTTPServer origin(originCA.serverContext({"api.anthropic.com"}),
                          [](const RecordedRequest&) { return Response::text(200, "ok"); });
    startProxy({origin.connectTo("api.anthropic.com")});
    EXPECT_EQ(curl({"https://api.anthropic.com/v1/models"}).exitCode, 0);

    auto status = cli({"status"});
    EXPECT_EQ(status.exitCode, 0) << status.errors;
    EXPECT_TRUE(std::regex_search(status.output, std::regex("Listening on:     127\\.0\\.0\\.1:" +
                                                            std::to_string(proxyPort) + " \\(explicit mode\\)")))
        << status.output;
    EXPECT_NE(status.output.find("Requests:         0 routed, 1 direct, 0 failed open, 0 errors"), std::string::npos)
        << status.output;
    EXPECT_TRUE(std::regex_search(status.output, std::regex("Root:             SHA-256 [0-9a-f]{64}\n")));
    EXPECT_TRUE(std::regex_search(status.output, std::regex("Root expires:     \\d{4}-\\d\\d-\\d\\dT")));
    // No line says the same thing twice: the routed count lives in the Requests line only.
    {
        std::map<std::string, int> labels;
        std::istringstream lines(status.output);
        for (std::string line; std::getline(lines, line);) ++labels[line.substr(0, line.find(':'))];
        for (const auto& [label, count] : labels) EXPECT_EQ(count, 1) << label << " in:\n" << status.output;
        std::size_t routed = 0;
        for (auto at = status.output.find("outed"); at != std::string::npos; at = status.output.find("outed", at + 1))
            ++routed;
        EXPECT_EQ(routed, 1u) << status.output;
    }

    // --json carries everything the text shows, under stable names.
    auto json = cli({"status", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.errors;
    const Json facts = parseJSON(json.output);
    EXPECT_EQ(facts.value("listen", ""), "127.0.0.1:" + std::to_string(proxyPort)) << json.output;
    EXPECT_EQ(facts.value("mode", ""), "explicit") << json.output;
    EXPECT_EQ(facts.value("pid", 0), proxy->pid()) << json.output;
    EXPECT_TRUE(std::regex_match(facts.value("startedAt", ""), std::regex("\\d{4}-\\d\\d-\\d\\dT.*Z"))) << json.output;
    EXPECT_EQ(facts.value("running", false), true) << json.output;
    EXPECT_EQ(facts.value("signedIn", true), false) << json.output;
    EXPECT_EQ(facts.value("certificateUpdateAvailable", true), false) << json.output;
    ASSERT_TRUE(facts.contains("counters")) << json.output;
    EXPECT_EQ(facts["counters"], (Json{{"routed", 0}, {"direct", 1}, {"failOpen", 0}, {"errors", 0}})) << json.output;
    EXPECT_TRUE(std::regex_match(facts.value("caFingerprint", ""), std::regex("[0-9a-f]{64}"))) << json.output;
    EXPECT_TRUE(std::regex_match(facts.value("caNotAfter", ""), std::regex("\\d{4}-\\d\\d-\\d\\dT.*Z"))) << json.output;
    EXPECT_TRUE(facts.contains("updatedAt")) << json.output;

    auto permitted = cli({"rules", "check", "api.anthropic.com"});
    EXPECT_NE(permitted.output.find("Root:      permits it (\".anthropic.com\")\n"), std::string::npos) << permitted.output;
}

TEST_F(CLITest, ListenFailureNamesTheAddress) {
    startProxy({});
    auto r = runCommand({verdaquinBinary(), "run", "--state-dir", (dir.path() / "other").string(), "--listen",
                         "127.0.0.1:" + std::to_string(proxyPort), "--no-rules-refresh"},
                        "", 30s);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.errors.find("verdaquin: cannot listen on 127.0.0.1:" + std::to_string(proxyPort) +
                            ": another program already listens there"),
              std::string::npos)
        << r.errors;
}

TEST_F(CLITest, TrustInstallReplacesAndUninstallLeavesNoRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "changes the system trust store: needs root";
    const MachineLock trustStore("system-trust-store");
    if (std::filesystem::exists("/usr/local/share/ca-certificates/verdaquin.crt"))
        GTEST_SKIP() << "a Verdaquin root is already installed on this machine; left alone";
    const std::string first = (dir.path() / "first").string(), second = (dir.path() / "second").string();
    for (const auto& state : {first, second}) {
        // Each state directory gets its own root when a proxy starts there once.
        ChildProcess run({verdaquinBinary(), "run", "--state-dir", state, "--listen", "127.0.0.1:0", "--no-rules-refresh"});
        ASSERT_TRUE(run.waitForOutput("engine listening", 20s)) << run.output();
        run.signal(SIGTERM);
        run.wait(10s);
    }
    const auto trusted = [](const std::string& state) {
        return runCommand({"openssl", "verify", "-no-CAfile", "-CApath", "/etc/ssl/certs", state + "/ca-cert.pem"}).exitCode == 0;
    };
    struct Step {
        std::vector<std::string> args;
        std::string output;
        bool firstTrusted, secondTrusted;
    } steps[] = {
        {{"trust", "--install", "--state-dir", first}, "The Verdaquin root is now trusted", true, false},
        {{"trust", "--install", "--state-dir", first}, "it already was", true, false},
        // A new root replaces the old one rather than joining it.
        {{"trust", "--install", "--state-dir", second}, "The Verdaquin root is now trusted", false, true},
        {{"trust", "--uninstall"}, "no longer trusted", false, false},
        {{"trust", "--uninstall"}, "nothing to remove", false, false},
    };
    for (const auto& step : steps) {
        std::vector<std::string> argv{verdaquinBinary()};
        argv.insert(argv.end(), step.args.begin(), step.args.end());
        auto r = runCommand(argv, "", 120s);
        SCOPED_TRACE(r.output);
        EXPECT_EQ(r.exitCode, 0) << r.errors;
        EXPECT_NE(r.output.find(step.output), std::string::npos);
        EXPECT_EQ(trusted(first), step.firstTrusted);
        EXPECT_EQ(trusted(second), step.secondTrusted);
    }
    EXPECT_FALSE(std::filesystem::exists("/usr/local/share/ca-certificates/verdaquin.crt"));
}

// Node keeps its own trust store, so the system store alone leaves every Node client of a
// transparent capture failing. `trust --install` has new login shells (and user sessions) hand
// Node the root, keeps a NODE_EXTRA_CA_CERTS the user set, and `--uninstall` takes that back.
// Checked with Node's own TLS against a server whose leaf the root signed.
TEST_F(CLITest, TrustInstallMakesNodeTrustTheRootInNewSessions) {
    if (::geteuid() != 0) GTEST_SKIP() << "changes the system trust store: needs root";
    const MachineLock trustStore("system-trust-store");
    if (std::filesystem::exists("/usr/local/share/ca-certificates/verdaquin.crt"))
        GTEST_SKIP() << "a Verdaquin root is already installed on this machine; left alone";
    if (runCommand({"node", "--version"}).exitCode != 0) GTEST_SKIP() << "node is not installed";
    const std::string state = (dir.path() / "state").string();
    {
        ChildProcess run({verdaquinBinary(), "run", "--state-dir", state, "--listen", "127.0.0.1:0", "--no-rules-refresh"});
        ASSERT_TRUE(run.waitForOutput("engine listening", 20s)) << run.output();
        run.signal(SIGTERM);
        run.wait(10s);
    }
    // A leaf for a covered name (the root is name-constrained), signed by the state's root.
    const std::string key = (dir.path() / "leaf.key").string(), csr = (dir.path() / "leaf.csr").string(),
                      leaf = (dir.path() / "leaf.pem").string(), ext = (dir.path() / "leaf.ext").string();
    writeFileAtomically(ext, "subjectAltName=DNS:api.anthropic.com\n", 0644);
    ASSERT_EQ(runCommand({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                          "-keyout", key, "-subj", "/CN=api.anthropic.com", "-out", csr})
                  .exitCode,
              0);
    ASSERT_EQ(runCommand({"openssl", "x509", "-req", "-in", csr, "-CA", state + "/ca-cert.pem", "-CAkey",
                          state + "/ca-key.pem", "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", leaf})
                  .exitCode,
              0);
    // A port the kernel handed out and took back (one derived from the pid could be in use by a
    // test running alongside).
    const int port = [] {
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(probe);
        return static_cast<int>(ntohs(address.sin_port));
    }();
    ChildProcess server({"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", leaf,
                         "-key", key});
    const auto listening = [port] {
        return runCommand({"bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port)}).exitCode == 0;
    };
    // (Slow to start while the rest of the suite runs alongside: up to 20 s.)
    for (int i = 0; i < 200 && !listening(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(listening()) << server.output();
    const std::string script = "const s=require('tls').connect({host:'127.0.0.1',port:" + std::to_string(port) +
                               ",servername:'api.anthropic.com'},()=>{console.log('trusted');s.destroy()});"
                               "s.on('error',e=>console.log('refused: '+e.code))";
    // A new login shell from a clean environment, as a user's terminal or a service would start.
    const auto node = [&](const std::string& presetCA = "") {
        std::vector<std::string> argv = {"env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/root"};
        if (!presetCA.empty()) argv.push_back("NODE_EXTRA_CA_CERTS=" + presetCA);
        argv.insert(argv.end(), {"bash", "-lc", "node -e \"$0\"; echo \"extra=$NODE_EXTRA_CA_CERTS\"", script});
        return runCommand(argv, "", 30s).output;
    };
    EXPECT_NE(node().find("refused: UNABLE_TO_VERIFY_LEAF_SIGNATURE"), std::string::npos) << node();

    auto installed = runCommand({verdaquinBinary(), "trust", "--install", "--state-dir", state}, "", 120s);
    EXPECT_EQ(installed.exitCode, 0) << installed.errors;
    EXPECT_NE(installed.output.find("Node: trusts the root in new login shells"), std::string::npos) << installed.output;
    const std::string trusted = node();
    EXPECT_NE(trusted.find("trusted\nextra=/usr/local/share/ca-certificates/verdaquin.crt"), std::string::npos)
        << trusted;
    // A file the user named themselves is theirs to keep.
    EXPECT_NE(node(ext).find("extra=" + ext), std::string::npos);

    auto removed = runCommand({verdaquinBinary(), "trust", "--uninstall"}, "", 120s);
    EXPECT_EQ(removed.exitCode, 0) << removed.errors;
    EXPECT_NE(removed.output.find("Node: no longer told to trust the root"), std::string::npos) << removed.output;
    EXPECT_FALSE(std::filesystem::exists("/etc/profile.d/verdaquin-node-ca.sh"));
    EXPECT_FALSE(std::filesystem::exists("/etc/environment.d/60-verdaquin-node-ca.conf"));
    const std::string after = node();
    // (The server may now send the root along, which Node names differently; refused either way.)
    EXPECT_NE(after.find("refused: "), std::string::npos) << after;
    EXPECT_NE(after.find("extra=\n"), std::string::npos) << after;
    server.signal(SIGTERM);
}
