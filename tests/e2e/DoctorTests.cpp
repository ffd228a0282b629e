// `verdaquin doctor` runs each installed client's own HTTPS stack (curl, Python's urllib and
// httpx, Node's fetch and https, Go's net/http) with the shell's environment against a path the
// engine answers itself, and says which client fails and the command that mends it. Each case
// sets a shell up with `eval "$(verdaquin env)"` and then breaks one thing the way people do.

#include <gtest/gtest.h>

#include "tests/e2e/ProxyFixture.hpp"
#include "tests/support/LoopbackOnlyNetwork.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;

namespace {

const std::string kSourceDir = VERDAQUIN_SOURCE_DIR;

struct DoctorCase {
    const char* name;
    /// Shell lines run after the set-up, before the doctor.
    std::string afterSetUp;
    int exitCode;
    std::vector<std::string> present;
    std::vector<std::string> absent = {};
    /// The Node release first on PATH (from build/node-versions); 0 for the system's node.
    int nodeMajor = 0;
};

// gtest names a case by its name rather than its bytes.
void PrintTo(const DoctorCase& c, std::ostream* out) {
    *out << c.name;
}

const std::string kEvalFix = "fix: eval \"$(verdaquin env --state-dir '";

const DoctorCase kCases[] = {
    {"SetUpWithEnv", "", 0,
     {"ok    HTTPS_PROXY points at the running proxy", "note  the system store does not trust the root",
      "ok    curl: its own HTTPS reached the proxy", "ok    Python urllib: its own HTTPS reached the proxy",
      "ok    Python httpx: its own HTTPS reached the proxy", "ok    Node fetch: its own HTTPS reached the proxy",
      "ok    Node https: its own HTTPS reached the proxy", "ok    Go net/http: its own HTTPS reached the proxy",
      "Everything works."},
     {"FAIL"}},
    {"Node20WithoutThePreload", "unset NODE_OPTIONS", 1,
     {"FAIL  Node fetch: goes around the proxy (", "FAIL  Node https: goes around the proxy (",
      "ignore HTTPS_PROXY without the preload verdaquin's environment adds to NODE_OPTIONS", kEvalFix,
      "ok    curl: its own HTTPS reached the proxy", "2 problems found."},
     {},
     20},
    {"ProxyVariableElsewhere", "export HTTPS_PROXY=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9", 1,
     {"FAIL  HTTPS_PROXY is http://127.0.0.1:9 but the proxy listens on 127.0.0.1:", kEvalFix,
      "FAIL  curl: goes around the proxy (", "FAIL  Node https: goes around the proxy ("},
     {"ok    curl"}},
    {"NoProxyVariable", "unset HTTPS_PROXY https_proxy", 1,
     {"FAIL  HTTPS_PROXY is not set in this shell: its clients go straight to the providers", kEvalFix,
      "FAIL  curl: goes around the proxy ("},
     {"ok    curl"}},
    {"NodeLacksTheRoot", "unset NODE_EXTRA_CA_CERTS", 1,
     {"FAIL  Node fetch: does not trust the Verdaquin root (", "FAIL  Node https: does not trust the Verdaquin root (",
      kEvalFix, "ok    Python urllib: its own HTTPS reached the proxy", "2 problems found."}},
    {"PythonAndGoLackTheRoot", "unset SSL_CERT_FILE REQUESTS_CA_BUNDLE", 1,
     {"FAIL  Python urllib: does not trust the Verdaquin root (", "FAIL  Python httpx: does not trust the Verdaquin root (",
      "FAIL  Go net/http: does not trust the Verdaquin root (", kEvalFix, "ok    curl: its own HTTPS reached the proxy",
      "3 problems found."}},
};

} // namespace

// In a network of its own with only loopback: a client that goes around the proxy fails here
// instead of reaching a real provider.
class DoctorTest : protected LoopbackOnlyNetwork, public ProxyFixture, public ::testing::WithParamInterface<DoctorCase> {
protected:
    void SetUp() override {
        if (!active()) GTEST_SKIP() << "the doctor is tested in a loopback-only network namespace: " << error();
    }
};

TEST_P(DoctorTest, NamesTheClientThatFailsAndItsFix) {
    const DoctorCase& c = GetParam();
    for (const char* program : {"curl", "python3", "node", "go"})
        if (runCommand({"sh", "-c", std::string("command -v ") + program}).exitCode != 0)
            FAIL() << program << " is missing: scripts/setup.sh installs it";
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    if (c.nodeMajor) {
        const std::string node = kSourceDir + "/build/node-versions/node_modules/node" + std::to_string(c.nodeMajor) + "/bin";
        if (!std::filesystem::exists(node + "/node")) FAIL() << "Node " << c.nodeMajor << " is missing: scripts/setup.sh";
        path = node + ":" + path;
    }
    // Nothing is routed or fetched from an origin: the doctor's requests are answered by the engine.
    startProxy({});
    const std::string script = "eval \"$(\"$0\" env --state-dir \"$1\")\" || exit 9\n" + c.afterSetUp +
                               "\nexec \"$0\" doctor --state-dir \"$1\"";
    // Go's build cache is shared by the cases so that only the first compiles the standard library.
    auto r = runCommand({"env", "-i", "PATH=" + path, "HOME=" + dir.path().string(), "GOCACHE=" + kSourceDir + "/build/go-cache",
                         "bash", "-c", script, verdaquinBinary(), stateDir},
                        "", 400s);
    SCOPED_TRACE(r.output + r.errors);
    EXPECT_EQ(r.exitCode, c.exitCode);
    for (const auto& line : c.present) EXPECT_NE(r.output.find(line), std::string::npos) << "missing: " << line;
    for (const auto& line : c.absent) EXPECT_EQ(r.output.find(line), std::string::npos) << "unexpected: " << line;
    if (c.exitCode == 0) {
        // The engine answered each client itself and its access log names the program.
        EXPECT_NE(proxy->output().find(": answered by verdaquin (doctor check); status 200"), std::string::npos)
            << proxy->output();
        EXPECT_NE(proxy->output().find("(doctor check); status 200, up 0 B, down "), std::string::npos);
        EXPECT_NE(proxy->output().find(", by curl (pid "), std::string::npos) << proxy->output();
    }
}

INSTANTIATE_TEST_SUITE_P(Shells, DoctorTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DoctorCase>& param) { return std::string(param.param.name); });
