// What `verdaquin exec` and `eval "$(verdaquin env)"` give programs started from a clean
// environment: Node's clients (fetch, https.request, ws, the providers' SDKs) on each Node major
// version, Python's (httpx, requests, urllib, aiohttp, websocket-client), Go's net/http and curl
// reach covered hosts through the proxy with their streams intact, and the CA files a person had
// named before (a company CA) stay trusted in curl, Python requests and httpx, and Node.
//
// Every test here runs in a network namespace with nothing but loopback: a client that went
// around the proxy would find no name server and no route, so an answer can only have come
// through the proxy (which reaches the fake origins through --connect-to).
//
// The Node versions come from npm (scripts/setup.sh installs them under build/node-versions); the
// SDKs and ws from tests/node. The Python and Go clients are in tests/e2e/clients; the Go one is
// built by each test that runs it, with the standard library only.

#include <gtest/gtest.h>

#include <atomic>

#include "VerdaquinCore/Support/Files.hpp"
#include "tests/e2e/ProxyFixture.hpp"
#include "tests/support/LoopbackOnlyNetwork.hpp"
#include "tests/support/TestWebSocketServer.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;

namespace {

const std::string kSourceDir = VERDAQUIN_SOURCE_DIR;

std::string nodeBinary(int major) {
    return kSourceDir + "/build/node-versions/node_modules/node" + std::to_string(major) + "/bin/node";
}

// The stream pieces both fake providers send before and after the point where the origin waits
// for the client to show it has the first piece.
const std::string kAnthropicFirst =
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\","
    "\"role\":\"assistant\",\"model\":\"m\",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,"
    "\"usage\":{\"input_tokens\":1,\"output_tokens\":1}}}\n\n"
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
    "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
    "\"delta\":{\"type\":\"text_delta\",\"text\":\"Hel\"}}\n\n";
const std::string kAnthropicRest =
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
    "\"delta\":{\"type\":\"text_delta\",\"text\":\"lo\"}}\n\n"
    "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\","
    "\"stop_sequence\":null},\"usage\":{\"output_tokens\":2}}\n\n"
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

std::string openAIChunk(const std::string& delta, const std::string& finish) {
    return "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m\",\"choices\":[{\"index\":0,"
           "\"delta\":" + delta + ",\"finish_reason\":" + finish + "}]}\n\n";
}
const std::string kOpenAIFirst = openAIChunk("{\"role\":\"assistant\",\"content\":\"Hel\"}", "null");
const std::string kOpenAIRest = openAIChunk("{\"content\":\"lo\"}", "null") + openAIChunk("{}", "\"stop\"") + "data: [DONE]\n\n";

// The lines a client printed on standard output ("got ..."), without what Node warns on stderr.
std::string gotLines(const std::string& output) {
    std::string out;
    for (std::size_t at = 0; at < output.size();) {
        auto end = output.find('\n', at);
        end = end == std::string::npos ? output.size() : end + 1;
        if (output.compare(at, 4, "got ") == 0) out += output.substr(at, end - at);
        at = end;
    }
    return out;
}

} // namespace

// The namespace comes first: gtest builds the members below (servers with their threads and
// sockets) before the fixture's constructor body, and they must live in it.
class ExecEnvironmentTest : protected LoopbackOnlyNetwork, public ProxyFixture {
protected:
    /// Let go by the test once the client has shown the stream's first piece.
    std::atomic<bool> released{false};
    TestHTTPServer providers{originCA.serverContext({"api.anthropic.com", "api.openai.com"}),
                             [this](const RecordedRequest& r, ResponseWriter& w) { serveStream(r, w); }};
    TestWebSocketServer webSockets{originCA.serverContext({"claude.ai"})};

    ExecEnvironmentTest() {
        // A state directory whose path needs quoting, in NODE_OPTIONS as in a shell.
        stateDir = (dir.path() / "state \"dir\" o'k").string();
    }

    void SetUp() override {
        if (!active()) GTEST_SKIP() << "these clients are tested in a loopback-only network namespace: " << error();
    }

    void serveStream(const RecordedRequest& r, ResponseWriter& w) {
        const bool anthropic = r.target.starts_with("/v1/messages");
        if (!w.head(200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}})) return;
        if (!w.body(anthropic ? kAnthropicFirst : kOpenAIFirst)) return;
        for (int i = 0; i < 1500 && !released; ++i)
            if (!w.sleep(20ms)) return;
        w.body(anthropic ? kAnthropicRest : kOpenAIRest);
        w.end();
    }

    void startCoveringProxy() {
        startProxy({providers.connectTo("api.anthropic.com"), providers.connectTo("api.openai.com"),
                    webSockets.connectTo("claude.ai")});
    }

    /// `verdaquin exec -- COMMAND` in an environment with nothing but a PATH, a HOME and `extra`.
    std::vector<std::string> cleanExec(const std::vector<std::string>& command, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{"env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir.path().string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.insert(argv.end(), {verdaquinBinary(), "exec", "--state-dir", stateDir, "--"});
        argv.insert(argv.end(), command.begin(), command.end());
        return argv;
    }

    /// The same through `eval "$(verdaquin env)"` in a shell, as a person sets up a terminal.
    std::vector<std::string> cleanShellWithEnv(const std::vector<std::string>& command) {
        std::vector<std::string> argv{"env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir.path().string(),
                                      "bash", "-c", "eval \"$(\"$0\" env --state-dir \"$1\")\" && shift && exec \"$@\"",
                                      verdaquinBinary(), stateDir};
        argv.insert(argv.end(), command.begin(), command.end());
        return argv;
    }
};

// ---------------------------------------------------------------------------------------------
// Node's clients, version by version.

struct NodeCase {
    int major;
    const char* client;
    /// Set up with `eval "$(verdaquin env)"` rather than `verdaquin exec`.
    bool shellEnv = false;
};

class NodeClientTest : public ExecEnvironmentTest, public ::testing::WithParamInterface<NodeCase> {};

TEST_P(NodeClientTest, ReachesTheCoveredHostThroughTheProxyAndStreamsPieceByPiece) {
    const auto [major, client, shellEnv] = GetParam();
    if (!std::filesystem::exists(nodeBinary(major)))
        FAIL() << "Node " << major << " is missing: scripts/setup.sh installs it under build/node-versions";
    if (!std::filesystem::exists(kSourceDir + "/tests/node/node_modules/openai/package.json"))
        FAIL() << "the Node test packages are missing: scripts/setup.sh installs them into tests/node";
    startCoveringProxy();
    const std::string_view name = client;
    const std::string host = name == "openai" ? "api.openai.com" : name == "ws" ? "claude.ai" : "api.anthropic.com";

    // The client trusts nothing but what exec gives it, and no name here resolves to the fake
    // origins: an answer can only have come through the proxy.
    const std::vector<std::string> command{nodeBinary(major), kSourceDir + "/tests/node/proxy_clients.js", client, host};
    ChildProcess node(shellEnv ? cleanShellWithEnv(command) : cleanExec(command));
    if (name == "ws") {
        ASSERT_EQ(node.wait(60s), 0) << node.output();
        EXPECT_EQ(gotLines(node.output()), "got hello\ngot echo:ping\n") << node.output();
        ASSERT_EQ(webSockets.handshakes().size(), 1u);
        EXPECT_EQ(webSockets.handshakes()[0].target, "/socket");
        return;
    }
    // The origin holds the rest back until the first piece has come out of the client.
    ASSERT_TRUE(node.waitForOutput("Hel", 30s)) << node.output();
    EXPECT_EQ(node.output().find("lo\""), std::string::npos) << node.output();
    released = true;
    ASSERT_EQ(node.wait(60s), 0) << node.output();
    if (name == "anthropic" || name == "openai") {
        EXPECT_EQ(gotLines(node.output()), "got Hel\ngot lo\n") << node.output();
    } else {
        EXPECT_NE(node.output().find("got {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"lo\"}}\n"),
                  std::string::npos)
            << node.output();
    }
    ASSERT_EQ(providers.requests().size(), 1u);
    EXPECT_EQ(providers.requests()[0].target, name == "openai" ? "/v1/chat/completions" : "/v1/messages");
}

INSTANTIATE_TEST_SUITE_P(Versions, NodeClientTest,
                         ::testing::ValuesIn([] {
                             std::vector<NodeCase> cases;
                             for (const bool shellEnv : {false, true})
                                 for (int major : {18, 20, 22, 24})
                                     for (const char* client : {"fetch", "https", "ws", "anthropic", "openai"})
                                         cases.push_back({major, client, shellEnv});
                             return cases;
                         }()),
                         [](const ::testing::TestParamInfo<NodeCase>& param) {
                             return std::string(param.param.shellEnv ? "Env_" : "Exec_") + "Node" +
                                    std::to_string(param.param.major) + "_" + param.param.client;
                         });

// ---------------------------------------------------------------------------------------------
// Python's, Go's and curl's clients.

namespace {

// What every streaming client below sends, byte for byte.
const std::string kRequestBody =
    R"({"model":"m","max_tokens":8,"stream":true,"messages":[{"role":"user","content":"hi"}]})";

// The "got DATA" lines for each SSE data line of `stream`, as the clients print them.
std::string dataLines(const std::string& stream) {
    std::string out;
    for (std::size_t at = 0; at < stream.size();) {
        auto end = stream.find('\n', at);
        end = end == std::string::npos ? stream.size() : end + 1;
        if (stream.compare(at, 6, "data: ") == 0) out += "got " + stream.substr(at + 6, end - at - 6);
        at = end;
    }
    return out;
}

} // namespace

struct OtherClientCase {
    /// python_NAME (tests/e2e/clients/python_clients.py NAME), go or curl.
    const char* client;
    const char* host;
    bool shellEnv = false;

    friend void PrintTo(const OtherClientCase& c, std::ostream* out) {
        *out << c.client << " to " << c.host << (c.shellEnv ? " under env" : " under exec");
    }
};

class OtherClientTest : public ExecEnvironmentTest, public ::testing::WithParamInterface<OtherClientCase> {
protected:
    /// The command that runs `client` against `host`; empty (and the test failed) when it cannot.
    std::vector<std::string> clientCommand(const std::string& client, const std::string& host) {
        if (client.starts_with("python_"))
            return {"/usr/bin/python3", kSourceDir + "/tests/e2e/clients/python_clients.py", client.substr(7), host};
        if (client == "go") {
            const std::string binary = buildGoClient();
            if (binary.empty()) return {};
            return {binary, host};
        }
        return {"curl", "-sSN", "--max-time", "60", "-H", "content-type: application/json", "--data", kRequestBody,
                "https://" + host + providerPath(host)};
    }

    static std::string providerPath(const std::string& host) {
        return host == "api.openai.com" ? "/v1/chat/completions" : "/v1/messages";
    }

    /// Builds tests/e2e/clients/stream_client.go into the test's directory, with its build cache
    /// there too and the module proxy off: it needs nothing but the standard library.
    std::string buildGoClient() {
        const std::string home = dir.path().string();
        const std::string binary = home + "/stream_client";
        auto built = runCommand({"env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home, "GOCACHE=" + home + "/go-cache",
                                 "GOPATH=" + home + "/go-path", "GOPROXY=off", "GOFLAGS=", "go", "build", "-o", binary,
                                 kSourceDir + "/tests/e2e/clients/stream_client.go"},
                                "", 180s);
        if (built.exitCode != 0) {
            ADD_FAILURE() << "go build failed (scripts/setup.sh installs golang-go): " << built.output << built.errors;
            return {};
        }
        return binary;
    }
};

TEST_P(OtherClientTest, ReachesTheCoveredHostThroughTheProxyAndStreamsPieceByPiece) {
    const auto [client, host, shellEnv] = GetParam();
    const auto command = clientCommand(client, host);
    ASSERT_FALSE(command.empty());
    startCoveringProxy();
    ChildProcess program(shellEnv ? cleanShellWithEnv(command) : cleanExec(command));
    if (std::string_view(client) == "python_websocket") {
        ASSERT_EQ(program.wait(60s), 0) << program.output();
        EXPECT_EQ(gotLines(program.output()), "got hello\ngot echo:ping\n") << program.output();
        ASSERT_EQ(webSockets.handshakes().size(), 1u);
        EXPECT_EQ(webSockets.handshakes()[0].target, "/socket");
        return;
    }
    const bool openAI = std::string_view(host) == "api.openai.com";
    // The origin holds the rest back until the first piece has come out of the client.
    ASSERT_TRUE(program.waitForOutput("Hel", 30s)) << program.output();
    EXPECT_EQ(program.output().find("lo\""), std::string::npos) << program.output();
    released = true;
    ASSERT_EQ(program.wait(60s), 0) << program.output();
    const std::string printed = std::string_view(client) == "curl" ? dataLines(program.output()) : gotLines(program.output());
    EXPECT_EQ(printed, dataLines(openAI ? kOpenAIFirst + kOpenAIRest : kAnthropicFirst + kAnthropicRest)) << program.output();
    ASSERT_EQ(providers.requests().size(), 1u);
    const auto request = providers.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, providerPath(host));
    EXPECT_EQ(request.body, kRequestBody);
}

INSTANTIATE_TEST_SUITE_P(Clients, OtherClientTest,
                         ::testing::ValuesIn([] {
                             const OtherClientCase clients[] = {
                                 {"python_httpx", "api.anthropic.com"},  {"python_requests", "api.openai.com"},
                                 {"python_urllib", "api.anthropic.com"}, {"python_aiohttp", "api.openai.com"},
                                 {"python_websocket", "claude.ai"},      {"go", "api.anthropic.com"},
                                 {"curl", "api.openai.com"},
                             };
                             std::vector<OtherClientCase> cases;
                             for (const bool shellEnv : {false, true})
                                 for (auto c : clients) {
                                     c.shellEnv = shellEnv;
                                     cases.push_back(c);
                                 }
                             return cases;
                         }()),
                         [](const ::testing::TestParamInfo<OtherClientCase>& param) {
                             return std::string(param.param.shellEnv ? "Env_" : "Exec_") + param.param.client;
                         });

// ---------------------------------------------------------------------------------------------
// The network these tests run in.

// The same client that reaches a covered host through the proxy cannot reach it with the proxy
// variables taken away: the name does not resolve here. On the machine's own network it would
// have gone to the real service.
TEST_F(ExecEnvironmentTest, AClientGoingAroundTheProxyReachesNothing) {
    auto links = runCommand({"ip", "-o", "link", "show"}, "", 30s);
    ASSERT_EQ(links.exitCode, 0) << links.errors;
    EXPECT_EQ(links.output.rfind("1: lo: ", 0), 0u) << links.output;
    EXPECT_EQ(links.output.find("\n2: "), std::string::npos) << "only loopback: " << links.output;

    startCoveringProxy();
    released = true;
    const std::vector<std::string> curl{"curl", "-sS", "--max-time", "20", "--data", kRequestBody,
                                        "https://api.anthropic.com/v1/messages"};
    auto through = runCommand(cleanExec(curl), "", 60s);
    EXPECT_EQ(through.exitCode, 0) << through.errors;
    EXPECT_EQ(dataLines(through.output), dataLines(kAnthropicFirst + kAnthropicRest)) << through.errors;

    struct Bypass {
        const char* name;
        std::vector<std::string> argv;
        int exitCode;
        const char* error;
    } bypasses[] = {
        {"curl", curl, 6, "Could not resolve host: api.anthropic.com"},
        {"requests",
         {"/usr/bin/python3", "-c", "import requests; requests.post('https://api.anthropic.com/v1/messages', timeout=20)"},
         1, "requests.exceptions.ConnectionError"},
    };
    for (const auto& bypass : bypasses) {
        SCOPED_TRACE(bypass.name);
        std::vector<std::string> argv{"env", "-u", "HTTPS_PROXY", "-u", "https_proxy"};
        argv.insert(argv.end(), bypass.argv.begin(), bypass.argv.end());
        auto around = runCommand(cleanExec(argv), "", 60s);
        EXPECT_EQ(around.exitCode, bypass.exitCode) << around.output << around.errors;
        EXPECT_NE(around.errors.find(bypass.error), std::string::npos) << around.errors;
    }
    EXPECT_EQ(providers.requests().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The person's own CAs.

TEST_F(ExecEnvironmentTest, ACompanyCANamedBeforeStaysTrustedInEveryClient) {
    TestCA companyCA;
    const std::string companyFile = (dir.path() / "company-ca.pem").string();
    companyCA.writeCA(companyFile);
    TestHTTPServer intranet(companyCA.serverContext({"intranet.example.test"}),
                            [](const RecordedRequest&) { return Response::text(200, "company hello"); });
    startProxy({intranet.connectTo("intranet.example.test")});
    const std::string url = "https://intranet.example.test/";

    struct Client {
        const char* name;
        std::vector<std::string> argv;
        std::string expected;
    } clients[] = {
        {"curl", {"curl", "-sS", "--max-time", "30", url}, "company hello"},
        {"requests", {"/usr/bin/python3", "-c", "import requests,sys; print(requests.get(sys.argv[1]).text, end='')", url},
         "company hello"},
        {"httpx", {"/usr/bin/python3", "-c", "import httpx,sys; print(httpx.get(sys.argv[1]).text, end='')", url},
         "company hello"},
        {"node", {"node", kSourceDir + "/tests/node/proxy_clients.js", "get", "intranet.example.test"},
         "got company hello\n"},
    };
    std::size_t runs = 0;
    for (const char* variable : {"SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "NODE_EXTRA_CA_CERTS"}) {
        for (const auto& c : clients) {
            SCOPED_TRACE(std::string(variable) + " for " + c.name);
            auto r = runCommand(cleanExec(c.argv, {std::string(variable) + "=" + companyFile}), "", 60s);
            ++runs;
            EXPECT_EQ(r.exitCode, 0) << r.errors;
            EXPECT_EQ(r.output, c.expected) << r.errors;
        }
    }
    EXPECT_EQ(intranet.requestCount(), runs);
}

// Run twice over (exec under exec, or `eval "$(verdaquin env)"` in a shell that already has it),
// the environment settles: one preload, the same files, what the person had still there.
TEST_F(ExecEnvironmentTest, ExecUnderExecKeepsOnePreloadAndTheSameFiles) {
    TestCA companyCA;
    const std::string companyFile = (dir.path() / "company-ca.pem").string();
    companyCA.writeCA(companyFile);
    startCoveringProxy();
    const std::vector<std::string> person{"NODE_OPTIONS=--max-old-space-size=200", "SSL_CERT_FILE=" + companyFile};
    auto once = runCommand(cleanExec({"env"}, person), "", 30s);
    auto twice = runCommand(cleanExec({verdaquinBinary(), "exec", "--state-dir", stateDir, "--", "env"}, person), "", 30s);
    ASSERT_EQ(once.exitCode, 0) << once.errors;
    ASSERT_EQ(twice.exitCode, 0) << twice.errors;
    EXPECT_EQ(once.output, twice.output);

    const std::string lines = "\n" + once.output;
    const auto value = [&](const std::string& name) {
        const auto at = lines.find("\n" + name + "=");
        if (at == std::string::npos) return std::string();
        const auto start = at + name.size() + 2;
        return lines.substr(start, lines.find('\n', start) - start);
    };
    EXPECT_EQ(value("NODE_OPTIONS").rfind("--max-old-space-size=200 --require \"", 0), 0u) << value("NODE_OPTIONS");
    const auto bundle = readFile(value("SSL_CERT_FILE")).value_or("");
    EXPECT_NE(bundle.find(readFile(companyFile).value_or("-")), std::string::npos);
    EXPECT_NE(bundle.find(readFile(rootCAFile()).value_or("-")), std::string::npos);
    EXPECT_EQ(value("REQUESTS_CA_BUNDLE"), value("SSL_CERT_FILE"));
    EXPECT_EQ(value("CURL_CA_BUNDLE"), value("SSL_CERT_FILE"));
    const auto nodeExtra = readFile(value("NODE_EXTRA_CA_CERTS")).value_or("");
    EXPECT_NE(nodeExtra.find(readFile(companyFile).value_or("-")), std::string::npos);
    EXPECT_NE(nodeExtra.find(readFile(rootCAFile()).value_or("-")), std::string::npos);
    EXPECT_LT(nodeExtra.size(), 16384u) << "Node's extra file holds only the added roots";
}
