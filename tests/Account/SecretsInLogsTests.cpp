// A whole account session (sign-in, token refreshes, wallet) with failures along the way, checked
// for secrets in every captured log line, debug included.

#include "VerdaquinCore/Account/DeviceAuthClient.hpp"
#include "VerdaquinCore/Account/TokenProvider.hpp"
#include "VerdaquinCore/Account/VerdaquinAuthError.hpp"
#include "VerdaquinCore/Account/WalletClient.hpp"
#include "VerdaquinCore/Support/Log.hpp"
#include "tests/Account/PlatformTestSupport.hpp"

#include <gtest/gtest.h>

using namespace verdaquin;
using namespace verdaquin::test;
using Endpoint = FakePlatform::Endpoint;

namespace {

struct FlowResult {
    DeviceSession session;
    std::vector<std::string> tokens;
    std::optional<WalletSnapshot> wallet;
    std::vector<std::string> errors;
};

// Sign in, store the session, get a token, fetch the wallet, then go through a few failures.
// Each operation is made before it is awaited (g++ 12 mishandles temporaries inside co_await).
boost::asio::awaitable<FlowResult> accountFlow(DeviceAuthClient* auth, SessionStore* store,
                                               TokenProvider* tokens, WalletClient* wallet,
                                               FakePlatform* platform, DeviceApproval approval) {
    FlowResult result;
    auto signingIn = auth->complete(std::move(approval));
    result.session = co_await std::move(signingIn);
    store->save(result.session);
    std::string token = co_await tokens->validToken();
    result.tokens.push_back(token);
    auto fetching = wallet->fetch(result.session, token);
    result.wallet = co_await std::move(fetching);
    token = co_await tokens->forceRefresh();
    result.tokens.push_back(token);

    platform->overrideAnswer(Endpoint::token,
                             jsonAnswer(500, R"({"error":"server_error","message":"down"})"));
    try {
        co_await tokens->forceRefresh();
    } catch (const VerdaquinAuthError& e) {
        result.errors.push_back(e.logDescription());
    }
    try {
        auto refused = wallet->fetch(result.session, "wrong-token");
        co_await std::move(refused);
    } catch (const VerdaquinAuthError& e) {
        result.errors.push_back(e.logDescription());
    }
    try {
        auto unknown = auth->complete(DeviceApproval{"tt-unknown-91b2", result.session.apiBase, "eu1"});
        co_await std::move(unknown);
    } catch (const VerdaquinAuthError& e) {
        result.errors.push_back(e.logDescription());
    }
    co_return result;
}

} // namespace

TEST_F(PlatformTest, NoSecretInAnyLogLine) {
    const std::string transferToken = "tt-3e9b7c15a2f4";
    platform.addTransferToken(transferToken, refreshCredential, "ada@example.com");
    platform.setWalletBody(R"({"currency":"EUR","remainingMinor":500})");

    DeviceAuthClient auth(http, Endpoints::platform());
    TokenProvider tokens(store, http, clock);
    WalletClient wallet(http);

    log::Capture capture;
    const FlowResult result =
        run(control,
            accountFlow(&auth, store.get(), &tokens, &wallet, &platform,
                        DeviceApproval{transferToken,
                                       boost::urls::url("https://platform.verdaquin.ai/api/eu1"), "eu1"}));

    ASSERT_EQ(result.tokens, (std::vector<std::string>{"access-1", "access-2"}));
    EXPECT_EQ(result.wallet, (WalletSnapshot{"EUR", std::nullopt, std::nullopt, 500}));
    EXPECT_EQ(result.errors.size(), 3u);
    EXPECT_EQ(capture.count("auth: device token refreshed"), 2u);
    EXPECT_GE(capture.count(" -> HTTP "), 3u); // the failures were logged

    const std::vector<std::string> secrets = {transferToken, "tt-unknown-91b2", refreshCredential,
                                              "access-1",    "access-2",        "wrong-token"};
    for (const auto& line : capture.lines())
        for (const auto& secret : secrets)
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
}
