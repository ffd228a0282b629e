// Only this user's processes are served: the proxy listens on loopback, where every local account
// can connect, and a signed-in proxy would route another account's requests with this device's
// token. A second account, made for the test, is refused (and logged once); with
// --allow-other-users it is served like anyone else.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/ProxyFixture.hpp"
#include "tests/support/TemporaryUser.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kHost = "api.anthropic.com";

} // namespace

class LocalUsersTest : public ProxyFixture {
protected:
    TestHTTPServer origin{originCA.serverContext({kHost}),
                          [](const RecordedRequest& r) { return Response::text(200, "served " + r.target); }};
    // Where the other account can read our root: the test's own directory is not open to it.
    std::filesystem::path sharedRoot = std::filesystem::temp_directory_path() /
                                       ("verdaquin-root-" + std::to_string(::getpid()) + ".pem");

    ~LocalUsersTest() override {
        std::error_code ignored;
        std::filesystem::remove(sharedRoot, ignored);
    }

    void shareRoot() {
        std::filesystem::copy_file(rootCAFile(), sharedRoot, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(sharedRoot, std::filesystem::perms(0644));
    }

    std::vector<std::string> curlArgs(const std::string& path) const {
        return {"curl", "-q", "-sS", "--proxy", proxyURL(), "--cacert", sharedRoot.string(), "--max-time", "20",
                std::string("https://") + kHost + path};
    }
};

TEST_F(LocalUsersTest, AnotherAccountIsRefusedUnlessOtherUsersAreAllowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a second local account needs root; run as root to check this";
    TemporaryUser other;
    ASSERT_EQ(other.error(), "");
    ASSERT_NE(other.uid(), 0u);
    const std::string refusal = "refused a connection from uid " + std::to_string(other.uid()) + ": not this user's";

    struct Setting {
        std::vector<std::string> flags;
        bool othersServed;
    };
    for (const Setting& setting : {Setting{{}, false}, Setting{{"--allow-other-users"}, true}}) {
        SCOPED_TRACE(setting.othersServed ? "--allow-other-users" : "default");
        startProxy({origin.connectTo(kHost)}, setting.flags);
        shareRoot();

        // This user is served either way.
        const auto own = runCommand(curlArgs("/own"));
        EXPECT_EQ(own.exitCode, 0) << own.errors;
        EXPECT_EQ(own.output, "served /own");

        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto theirs = runCommand(other.as(curlArgs("/theirs")));
            if (setting.othersServed) {
                EXPECT_EQ(theirs.exitCode, 0) << theirs.errors;
                EXPECT_EQ(theirs.output, "served /theirs");
            } else {
                // Closed before the CONNECT is answered: curl sees the connection end.
                EXPECT_NE(theirs.exitCode, 0);
                EXPECT_EQ(theirs.output, "");
            }
        }
        // Served or not, this user still is.
        EXPECT_EQ(runCommand(curlArgs("/again")).output, "served /again");

        // The refusal is logged once for the user, not once per connection.
        const std::string output = proxy->output();
        std::size_t refusals = 0;
        for (auto at = output.find(refusal); at != std::string::npos; at = output.find(refusal, at + 1)) ++refusals;
        EXPECT_EQ(refusals, setting.othersServed ? 0u : 1u) << output;
        stopProxy();
    }
    // Nothing of the other account's reached the origin while it was refused.
    std::vector<std::string> targets;
    for (const auto& r : origin.requests()) targets.push_back(r.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/own", "/again", "/own", "/theirs", "/theirs", "/again"}));
}
