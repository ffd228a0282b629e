// The control channel end to end: the built binary's `verdaquin run` serving its control socket,
// driven by the binary's own client commands (and by raw socket clients where a test needs to
// misbehave).

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "VerdaquinCore/Support/Files.hpp"
#include "VerdaquinCore/Support/Json.hpp"
#include "tests/e2e/ProxyFixture.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;

namespace {

const char* kValidSession = R"({"apiBase":"https://platform.verdaquin.ai/api/us1/","email":"user@example.com",)"
                            R"("refreshCredential":"r","region":"us1"})";

const char* kHelloRunning = R"({"engineRunning":true,"type":"hello","v":1,"version":1})";
const char* kMalformed = R"({"message":"malformed request","type":"error","v":1})";

// Raw client for the misbehaving cases: connects, writes what it is told, and reads what comes
// back until end of file or the deadline.
class RawControlClient {
public:
    explicit RawControlClient(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawControlClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    void send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void finish() { ::shutdown(fd_, SHUT_WR); }
    /// Whether anything (bytes or end of file) has arrived yet.
    bool answered() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    /// Everything until end of file; nothing if the deadline passed first.
    std::optional<std::string> readAll(std::chrono::milliseconds timeout) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return out;
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    bool connected_ = false;
};

std::string sha256FingerprintOf(const std::string& pemFile) {
    // "sha256 Fingerprint=AB:CD:..." -> "abcd..."
    auto r = runCommand({"openssl", "x509", "-in", pemFile, "-noout", "-fingerprint", "-sha256"});
    std::string hex;
    for (char c : r.output.substr(r.output.find('=') + 1))
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
    return hex;
}

// Every "/" inside the JSON text is written escaped.
bool slashesEscaped(const std::string& json) {
    for (std::size_t i = 0; i < json.size(); ++i)
        if (json[i] == '/' && (i == 0 || json[i - 1] != '\\')) return false;
    return true;
}

} // namespace

class ControlTest : public ProxyFixture {
protected:
    std::string socketPath() const { return stateDir + "/control.sock"; }

    /// `verdaquin COMMAND...` against this test's proxy (by its state directory).
    CommandResult cli(std::vector<std::string> args, const std::string& input = {}) {
        std::vector<std::string> argv{verdaquinBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"--state-dir", stateDir});
        return runCommand(argv, input, 30s);
    }
    CommandResult message(const std::string& bytes) { return cli({"message"}, bytes); }

    bool statusShows(const std::string& member, bool value) {
        auto r = cli({"status", "--json"});
        EXPECT_EQ(r.exitCode, 0) << r.errors;
        return r.output.find("\"" + member + "\":" + (value ? "true" : "false")) != std::string::npos;
    }

    void expectStillServing() {
        auto r = message(R"({"type":"hello","v":1})");
        EXPECT_EQ(r.exitCode, 0) << r.errors;
        EXPECT_EQ(r.output, kHelloRunning);
    }
};

TEST_F(ControlTest, AnswersByteForByteThroughTheMessageCommand) {
    startProxy({});
    const std::string status =
        R"(\{"status":\{"certificateUpdateAvailable":false,"routedRequests":0,"running":true,"signedIn":false,)"
        R"("updatedAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\},"type":"status","v":1\})";
    struct Case {
        const char* message;
        std::string answer; // a regular expression for the whole answer
        int exitCode;
    } cases[] = {
        {R"({"type":"hello","v":1})", R"(\{"engineRunning":true,"type":"hello","v":1,"version":1\})", 0},
        {R"({"type":"hello"})", R"(\{"engineRunning":true,"type":"hello","v":1,"version":1\})", 0},
        {R"({"type":"hello","v":"2"})", R"(\{"engineRunning":true,"type":"hello","v":1,"version":1\})", 0},
        {R"({"type":"hello","v":2})", R"(\{"message":"unsupported protocol version 2","type":"error","v":1\})", 1},
        {R"({"type":"status","v":1})", status, 0},
        {R"({"type":"status","v":0})", status, 0},
        {R"({"type":"status","v":-3})", status, 0},
        {R"({"type":"clearSession","v":1})", R"(\{"type":"ok","v":1\})", 0},
        {R"({"type":"Hello","v":1})", R"(\{"message":"malformed request","type":"error","v":1\})", 1},
        {R"({"type":"setSession","v":1})", R"(\{"message":"malformed request","type":"error","v":1\})", 1},
        {"\x01\x02 garbage", R"(\{"message":"malformed request","type":"error","v":1\})", 1},
        {"", R"(\{"message":"malformed request","type":"error","v":1\})", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto r = message(c.message);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.errors;
        EXPECT_TRUE(std::regex_match(r.output, std::regex(c.answer))) << r.output;
    }

    // The root certificate: keys in order, "/" escaped, the PEM and fingerprint of the file.
    auto r = message(R"({"type":"caCertificate","v":1})");
    ASSERT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_TRUE(std::regex_match(r.output, std::regex(R"(\{"pem":"-----BEGIN CERTIFICATE-----\\n[A-Za-z0-9+\\/=\\n]+)"
                                                      R"(-----END CERTIFICATE-----\\n","sha256Fingerprint":"[0-9a-f]{64}",)"
                                                      R"("type":"caCertificate","v":1\})")))
        << r.output;
    EXPECT_TRUE(slashesEscaped(r.output));
    const Json answer = parseJSON(r.output);
    EXPECT_EQ(answer["pem"], readFile(rootCAFile()).value_or(""));
    EXPECT_EQ(answer["sha256Fingerprint"], sha256FingerprintOf(rootCAFile()));

    auto ca = cli({"ca"});
    EXPECT_EQ(ca.exitCode, 0);
    EXPECT_EQ(ca.output, readFile(rootCAFile()).value_or("-"));
    auto fingerprint = cli({"ca", "--fingerprint"});
    EXPECT_EQ(fingerprint.output, sha256FingerprintOf(rootCAFile()) + "\n");
}

TEST_F(ControlTest, SessionHandOverSignsInAndOut) {
    startProxy({});
    const auto sessionFile = dir.path() / "session-in.json";
    writeFileAtomically(sessionFile, kValidSession);
    EXPECT_TRUE(statusShows("signedIn", false));

    auto r = cli({"set-session", sessionFile.string()});
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_TRUE(statusShows("signedIn", true));
    EXPECT_NE(cli({"status"}).output.find("Signed in:        yes"), std::string::npos);

    // A session whose API base is not the platform's is refused; the stored one stays.
    const auto stored = std::filesystem::path(stateDir) / "session.json";
    const auto before = readFile(stored);
    ASSERT_TRUE(before);
    std::string foreign = kValidSession;
    foreign.replace(foreign.find("platform.verdaquin.ai"), 21, "evil.example.com");
    r = cli({"set-session", "-"}, foreign);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.errors, "verdaquin: could not save session\n");
    EXPECT_EQ(readFile(stored), before);
    EXPECT_TRUE(statusShows("signedIn", true));

    r = cli({"clear-session"});
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_TRUE(statusShows("signedIn", false));
    EXPECT_FALSE(std::filesystem::exists(stored));

    // Input that is no session never leaves the client, and its content is not echoed.
    r = cli({"set-session", "-"}, R"({"apiBase":"https://platform.verdaquin.ai/api/us1/","refreshCredential":"s3cr3t"})");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.errors.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(cli({"set-session", (dir.path() / "missing.json").string()}).exitCode, 2);
    EXPECT_FALSE(std::filesystem::exists(stored));

    // Nothing of the sessions reached the log.
    EXPECT_EQ(proxy->output().find("\"r\""), std::string::npos);
    EXPECT_EQ(proxy->output().find("user@example.com"), std::string::npos);
}

TEST_F(ControlTest, RefreshedRulesOutgrowTheRootUntilItIsWidened) {
    const std::string rules =
        R"({"version":1,"hosts":[{"host":"api.anthropic.com","rules":[{"path":"/*","rule":"pass-through"}]},)"
        R"({"host":"api.newprovider.test","rules":[{"path":"/*","rule":"route"}]}]})";
    TestHTTPServer router([&](const RecordedRequest& r) {
        if (r.target == "/_/rules") return Response::text(200, rules, {{"Content-Type", "application/json"}});
        return Response::text(404, "");
    });
    // No refresh at start: the one under test is the command's.
    startProxy({}, {"--proxy-base", router.origin() + "/", "--no-rules-refresh"});
    const std::string before = cli({"ca", "--fingerprint"}).output;
    const std::string rootBefore = cli({"ca"}).output;
    EXPECT_TRUE(statusShows("certificateUpdateAvailable", false));

    auto r = cli({"refresh-rules"});
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    // The answer came after the fetch.
    EXPECT_EQ(router.requestCount(), 1u);
    EXPECT_TRUE(statusShows("certificateUpdateAvailable", true));
    EXPECT_NE(cli({"status"}).output.find("verdaquin widen-certificate"), std::string::npos);

    r = cli({"widen-certificate"});
    ASSERT_EQ(r.exitCode, 0) << r.errors;
    const auto widened = dir.path() / "widened.pem";
    writeFileAtomically(widened, r.output);
    EXPECT_NE(sha256FingerprintOf(widened.string()) + "\n", before);
    EXPECT_EQ(cli({"ca", "--fingerprint"}).output, sha256FingerprintOf(widened.string()) + "\n");
    auto text = runCommand({"openssl", "x509", "-in", widened.string(), "-noout", "-text"});
    EXPECT_NE(text.output.find("DNS:api.newprovider.test"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("DNS:api.anthropic.com"), std::string::npos) << text.output;
    EXPECT_TRUE(statusShows("certificateUpdateAvailable", false));
    // The clients' bundle already holds the widened root, and no longer the old one.
    const auto bundle = readFile(std::filesystem::path(stateDir) / "ca-bundle.pem").value_or("");
    EXPECT_NE(bundle.find(r.output), std::string::npos);
    EXPECT_EQ(bundle.find(rootBefore), std::string::npos);

    // Widening again changes nothing.
    EXPECT_EQ(cli({"widen-certificate", "--fingerprint"}).output, sha256FingerprintOf(widened.string()) + "\n");
}

TEST_F(ControlTest, AnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the client as a second user (setpriv)";
    startProxy({});
    struct stat info {};
    ASSERT_EQ(::stat(socketPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A user id no account uses on this machine stands for the second local user.
    const std::string otherUser = "54321";
    const auto asOtherUser = [&] {
        return runCommand({"setpriv", "--reuid=" + otherUser, "--regid=" + otherUser, "--clear-groups", "--",
                           verdaquinBinary(), "hello", "--control-socket", socketPath()},
                          {}, 30s);
    };
    auto r = asOtherUser();
    EXPECT_EQ(r.exitCode, 3) << r.output << r.errors;
    EXPECT_EQ(r.output, "");

    // Even with every directory on the way and the socket itself opened up, the server refuses
    // the peer by its credentials.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(stateDir, std::filesystem::perms(0755));
    std::filesystem::permissions(socketPath(), std::filesystem::perms(0666));
    r = asOtherUser();
    EXPECT_EQ(r.exitCode, 3) << r.output << r.errors;
    EXPECT_EQ(r.output, "");
    EXPECT_NE(r.errors.find("closed the connection without answering"), std::string::npos) << r.errors;
    EXPECT_TRUE(proxy->waitForOutput("control connection from uid " + otherUser + " refused", 5s)) << proxy->output();

    expectStillServing();
}

TEST_F(ControlTest, AbusiveClientsGetAnErrorOrACloseAndTheRestAreServed) {
    startProxy({}, {"--control-timeout-ms", "2000"});

    // A client that sends half a message and stalls holds nobody else up, and gets the time-out.
    RawControlClient stalled(socketPath());
    ASSERT_TRUE(stalled.connected());
    stalled.send(R"({"type":"hel)");
    RawControlClient silent(socketPath());
    ASSERT_TRUE(silent.connected());
    expectStillServing();
    EXPECT_FALSE(stalled.answered());
    EXPECT_EQ(stalled.readAll(10s), R"({"message":"request timed out","type":"error","v":1})");
    EXPECT_EQ(silent.readAll(10s), R"({"message":"request timed out","type":"error","v":1})");

    // Exactly 1 MiB is read; one byte more is refused without being read to the end.
    std::string padded = R"({"type":"hello","v":1})";
    padded.resize(1024 * 1024, ' ');
    auto r = message(padded);
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_EQ(r.output, kHelloRunning);
    for (std::size_t size : {1024 * 1024 + 1, 2 * 1024 * 1024}) {
        std::string big = R"({"type":"hello","v":1})";
        big.resize(size, ' ');
        r = message(big);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.output, R"({"message":"request too large","type":"error","v":1})");
    }

    // A client that disconnects mid-message.
    {
        RawControlClient quitter(socketPath());
        quitter.send(R"({"type")");
    }

    // Garbage and nothing at all, as raw clients: answered and closed.
    for (const std::string& bytes : {std::string("\xff\xfe{{{"), std::string()}) {
        RawControlClient client(socketPath());
        client.send(bytes);
        client.finish();
        EXPECT_EQ(client.readAll(10s), kMalformed);
    }
    expectStillServing();
}

TEST_F(ControlTest, SocketPlacementAndCommandLine) {
    // A stale socket file left by a process that died is replaced.
    const std::string custom = (dir.path() / "ctl.sock").string();
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, custom.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    ASSERT_TRUE(std::filesystem::is_socket(custom));
    startProxy({}, {"--control-socket", custom});
    auto r = runCommand({verdaquinBinary(), "hello", "--control-socket", custom});
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_NE(r.output.find("the proxy is running"), std::string::npos);

    // A second run on the same socket refuses to take it over.
    auto second = runCommand({verdaquinBinary(), "run", "--state-dir", stateDir, "--listen", "127.0.0.1:0",
                              "--no-rules-refresh", "--control-socket", custom},
                             {}, 30s);
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.errors.find("another verdaquin run already answers on " + custom), std::string::npos)
        << second.errors;
    EXPECT_EQ(runCommand({verdaquinBinary(), "hello", "--control-socket", custom}).exitCode, 0);

    // Nothing listens at the default path of this state directory: exit 3, and it says so.
    r = cli({"status"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.errors.find("no running `verdaquin run` is reachable at " + socketPath()), std::string::npos)
        << r.errors;

    // Usage errors.
    EXPECT_EQ(cli({"status", "--bogus"}).exitCode, 2);
    EXPECT_EQ(cli({"set-session"}).exitCode, 2);

    // The socket goes away with the proxy.
    stopProxy();
    EXPECT_FALSE(std::filesystem::exists(custom));
}
