#include "VerdaquinCore/Account/DeviceAuthClient.hpp"
#include "VerdaquinCore/Account/Endpoints.hpp"
#include "VerdaquinCore/Account/VerdaquinAuthError.hpp"
#include "tests/Account/PlatformTestSupport.hpp"

#include <gtest/gtest.h>
#include <set>

using namespace verdaquin;

TEST(DeviceAuthClientTest, StateIsUrlSafeRandom) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string state = DeviceAuthClient::makeState();
        EXPECT_EQ(state.size(), 43u);
        EXPECT_EQ(state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << state;
        seen.insert(state);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(DeviceAuthClientTest, SignInURL) {
    DeviceAuthClient client(nullptr, Endpoints::platform());
    EXPECT_EQ(std::string(client.signInURL("abc-_9").buffer()),
              "https://platform.verdaquin.ai/login/app?state=abc-_9");
    // Query encoding as usual for anything else the caller passes.
    EXPECT_EQ(std::string(client.signInURL("a b&c=d").buffer()),
              "https://platform.verdaquin.ai/login/app?state=a%20b%26c=d");

    DeviceAuthClient withPath(nullptr, boost::urls::url("https://platform.staging.verdaquin.ai/base/"));
    EXPECT_EQ(std::string(withPath.signInURL("s").buffer()),
              "https://platform.staging.verdaquin.ai/base/login/app?state=s");
}

namespace {

using namespace verdaquin::test;
using Endpoint = FakePlatform::Endpoint;

boost::asio::awaitable<DeviceSession> callComplete(const DeviceAuthClient* client, DeviceApproval approval) {
    auto completing = client->complete(std::move(approval));
    DeviceSession session = co_await std::move(completing);
    co_return session;
}

class DeviceSignInTest : public PlatformTest {
protected:
    DeviceSignInTest() { platform.addTransferToken(transferToken, refreshCredential, "ada@example.com"); }

    DeviceApproval approval(std::string apiBase) const {
        return DeviceApproval{transferToken, boost::urls::url(apiBase), "xx0"};
    }

    const std::string transferToken = "tt-0c81f2a4d9e3b7";
    DeviceAuthClient client{http, Endpoints::platform()};
};

} // namespace

TEST_F(DeviceSignInTest, ExchangesTheTransferToken) {
    const DeviceSession session =
        run(control, callComplete(&client, approval("https://platform.staging.verdaquin.ai/api/us3")));
    // The API base is the normalised one and the region is read from it, not from the approval.
    EXPECT_EQ(session, (DeviceSession{boost::urls::url("https://platform.staging.verdaquin.ai/api/us3/"),
                                      "us3", "ada@example.com", refreshCredential}));

    const auto requests = platform.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/us3/auth/device/ai-proxy-credential");
    EXPECT_EQ(requests[0].serverName, Endpoints::stagingPlatformHost);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"transferToken":")" + transferToken + R"("})");

    // A transfer token works once: the service answers 410 to the second use.
    auto again =
        start(control, callComplete(&client, approval("https://platform.staging.verdaquin.ai/api/us3/")));
    EXPECT_EQ((errorOf<DeviceSession, VerdaquinAuthError>(again)), VerdaquinAuthError::rejected());
}

TEST_F(DeviceSignInTest, InvalidAPIBaseSendsNothing) {
    auto result =
        start(control, callComplete(&client, approval("https://platform.verdaquin.ai.evil.test/api/eu1/")));
    EXPECT_EQ((errorOf<DeviceSession, VerdaquinAuthError>(result)), VerdaquinAuthError::invalidAPIBase());
    EXPECT_EQ(platform.requests().size(), 0u);
}

TEST_F(DeviceSignInTest, AnswerStatusMapping) {
    struct Case {
        Response answer;
        VerdaquinAuthError expected;
    } cases[] = {
        {jsonAnswer(410, R"({"error":"gone"})"), VerdaquinAuthError::rejected()},
        {jsonAnswer(403, "{}"), VerdaquinAuthError::rejected()},
        {jsonAnswer(401, "{}"), VerdaquinAuthError::http(401)},
        {jsonAnswer(200, R"({"refreshCredential":"rc"})"), VerdaquinAuthError::malformedResponse()},
        {jsonAnswer(200, R"({"userEmail":"a@b.c"})"), VerdaquinAuthError::malformedResponse()},
        {jsonAnswer(200, R"({"refreshCredential":"rc","userEmail":7})"),
         VerdaquinAuthError::malformedResponse()},
        {jsonAnswer(200, R"([])"), VerdaquinAuthError::malformedResponse()},
        {Response::text(200, "ok"), VerdaquinAuthError::malformedResponse()},
        {jsonAnswer(400, R"({"error":"expired_token"})"), VerdaquinAuthError::expired()},
        {jsonAnswer(400, R"({"error":"access_denied"})"), VerdaquinAuthError::denied()},
        {jsonAnswer(503, R"({"error":"maintenance","message":"back soon"})"),
         VerdaquinAuthError::http(503, "maintenance", "back soon")},
    };
    for (const auto& c : cases) {
        platform.overrideAnswer(Endpoint::credentialExchange, c.answer);
        auto result =
            start(control, callComplete(&client, approval("https://platform.verdaquin.ai/api/eu1/")));
        EXPECT_EQ((errorOf<DeviceSession, VerdaquinAuthError>(result)), c.expected) << c.answer.body;
    }
}
