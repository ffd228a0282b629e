#include "VerdaquinCore/Account/VerdaquinAuthError.hpp"
#include "VerdaquinCore/Account/WalletClient.hpp"
#include "tests/Account/PlatformTestSupport.hpp"

#include <gtest/gtest.h>

using namespace verdaquin;
using namespace verdaquin::test;
using Endpoint = FakePlatform::Endpoint;

namespace {

boost::asio::awaitable<std::optional<WalletSnapshot>> callFetch(const WalletClient* wallet,
                                                                DeviceSession session, std::string token) {
    auto fetching = wallet->fetch(std::move(session), std::move(token));
    std::optional<WalletSnapshot> snapshot = co_await std::move(fetching);
    co_return snapshot;
}

class WalletClientTest : public PlatformTest {
protected:
    std::future<std::optional<WalletSnapshot>> fetch(DeviceSession session) {
        return start(control, callFetch(&wallet, std::move(session), "wt-5d1c"));
    }
    WalletClient wallet{http};
};

} // namespace

TEST_F(WalletClientTest, DecodesTheAnswerAndSendsTheToken) {
    platform.overrideAnswer(
        Endpoint::wallet,
        jsonAnswer(200, R"({"currency":"EUR","limitMinor":2000,"spentMinor":150,)"
                        R"("periodStart":1767225600,"periodEnd":"2026-02-01T00:00:00.000Z"})"));
    const auto snapshot = fetch(signedInSession()).get();
    using namespace std::chrono;
    EXPECT_EQ(snapshot, (WalletSnapshot{"EUR", 2000, 150, std::nullopt, std::nullopt,
                                        SystemTime{sys_days{year{2026} / 1 / 1}},
                                        SystemTime{sys_days{year{2026} / 2 / 1}}}));

    const auto requests = platform.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/eu1/v1/ai-proxy/wallet");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer wt-5d1c");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_TRUE(requests[0].body.empty());
}

TEST_F(WalletClientTest, Answers) {
    struct Case {
        Response answer;
        std::optional<VerdaquinAuthError> expected; // nothing: no error, no snapshot
    } cases[] = {
        {jsonAnswer(404, R"({"error":"no_wallet"})"), std::nullopt},
        {jsonAnswer(401, R"({"error":"invalid_token"})"), VerdaquinAuthError::rejected()},
        {jsonAnswer(403, R"({"message":"forbidden"})"),
         VerdaquinAuthError::http(403, std::nullopt, "forbidden")},
        {jsonAnswer(403, R"({"error":"access_denied"})"), VerdaquinAuthError::denied()},
        {jsonAnswer(200, R"({"currency":"EUR","periodStart":"2026-01-01"})"),
         VerdaquinAuthError::malformedResponse()},
        {jsonAnswer(200, R"({"currency":"EUR","spentMinor":"150"})"),
         VerdaquinAuthError::malformedResponse()},
        {jsonAnswer(200, R"({"currency":"EUR","spentMinor":1.5})"), VerdaquinAuthError::malformedResponse()},
        {jsonAnswer(200, R"({"limitMinor":1})"), VerdaquinAuthError::malformedResponse()},
        {Response::text(200, "wallet"), VerdaquinAuthError::malformedResponse()},
        {jsonAnswer(500, R"({"error":"oops","message":"broken"})"),
         VerdaquinAuthError::http(500, "oops", "broken")},
    };
    for (const auto& c : cases) {
        platform.overrideAnswer(Endpoint::wallet, c.answer);
        auto result = fetch(signedInSession());
        if (c.expected) {
            EXPECT_EQ((errorOf<std::optional<WalletSnapshot>, VerdaquinAuthError>(result)), c.expected)
                << c.answer.body;
        } else {
            EXPECT_EQ(result.get(), std::nullopt) << c.answer.body;
        }
    }
}

TEST_F(WalletClientTest, InvalidAPIBaseSendsNothing) {
    DeviceSession session = signedInSession();
    session.apiBase = boost::urls::url("http://platform.verdaquin.ai/api/eu1/");
    auto result = fetch(session);
    EXPECT_EQ((errorOf<std::optional<WalletSnapshot>, VerdaquinAuthError>(result)),
              VerdaquinAuthError::notSignedIn());
    EXPECT_EQ(platform.requests().size(), 0u);
}
