#include "VerdaquinCore/Account/TokenProvider.hpp"
#include "VerdaquinCore/Account/VerdaquinAuthError.hpp"
#include "VerdaquinCore/Support/Files.hpp"
#include "VerdaquinCore/Support/Log.hpp"
#include "tests/Account/PlatformTestSupport.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/system_error.hpp>
#include <fstream>
#include <gtest/gtest.h>

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono;
using Endpoint = FakePlatform::Endpoint;
using K = VerdaquinAuthError::Kind;

namespace {

struct CallerResult {
    std::string token;
    bool resumedOnOwnThread = false;
};

boost::asio::awaitable<CallerResult> callValidToken(TokenProvider* tokens) {
    const auto before = std::this_thread::get_id();
    std::string token = co_await tokens->validToken();
    co_return CallerResult{std::move(token), std::this_thread::get_id() == before};
}

boost::asio::awaitable<std::string> callForceRefresh(TokenProvider* tokens) {
    std::string token = co_await tokens->forceRefresh();
    co_return token;
}

boost::asio::awaitable<CallerResult> callForceRefreshResult(TokenProvider* tokens) {
    std::string token = co_await tokens->forceRefresh();
    co_return CallerResult{std::move(token)};
}

class TokenProviderTest : public PlatformTest {
protected:
    TokenProviderTest() { platform.addRefreshCredential(refreshCredential); }

    void storeSession(std::optional<std::string> token, std::optional<seconds> expiresIn) {
        DeviceSession s = signedInSession();
        s.token = std::move(token);
        if (expiresIn) s.tokenExpiresAt = clock->now() + *expiresIn;
        store->save(s);
    }

    std::string validToken() { return run(control, callValidToken(&tokens)).token; }

    /// Ten callers, five on each of two loops, all waiting on one held token answer.
    std::vector<std::future<CallerResult>> tenWaitingCallers(LoopThread& a, LoopThread& b) {
        platform.holdTokenAnswers();
        std::vector<std::future<CallerResult>> callers;
        for (int i = 0; i < 10; ++i)
            callers.push_back(start(i % 2 ? b : a, callValidToken(&tokens)));
        EXPECT_TRUE(platform.waitForRequests(1, seconds(10)));
        // Each caller joins the refresh in the first handler it runs on its loop; after these
        // rounds every caller has run that far.
        for (int round = 0; round < 3; ++round) {
            a.drain();
            b.drain();
        }
        platform.releaseTokenAnswers();
        return callers;
    }

    TokenProvider tokens{store, http, clock};
};

} // namespace

TEST_F(TokenProviderTest, ConcurrentCallersShareOneRefresh) {
    storeSession("stale", seconds(-10));
    {
        LoopThread a, b;
        auto callers = tenWaitingCallers(a, b);
        for (auto& caller : callers) {
            ASSERT_EQ(caller.wait_for(seconds(10)), std::future_status::ready);
            const CallerResult result = caller.get();
            EXPECT_EQ(result.token, "access-1");
            EXPECT_TRUE(result.resumedOnOwnThread);
   }
        // The refresh has finished resuming its callers before their loops go.
        control.drain();
    }
    EXPECT_EQ(platform.count(Endpoint::token), 1u);
    EXPECT_EQ(store->load()->token, "access-1");

    // The refreshed token is good for a day: no further request until it is forced.
    EXPECT_EQ(validToken(), "access-1");
    EXPECT_EQ(platform.count(Endpoint::token), 1u);
    EXPECT_EQ(run(control, callForceRefresh(&tokens)), "access-2");
    EXPECT_EQ(platform.count(Endpoint::token), 2u);
    EXPECT_EQ(validToken(), "access-2");
}

TEST_F(TokenProviderTest, ConcurrentCallersShareOneFailure) {
    storeSession(std::nullopt, std::nullopt);
    platform.overrideAnswer(Endpoint::token,
                            jsonAnswer(500, R"({"error":"server_error","message":"try later"})"));
    {
        LoopThread a, b;
        auto callers = tenWaitingCallers(a, b);
        for (auto& caller : callers) {
            ASSERT_EQ(caller.wait_for(seconds(10)), std::future_status::ready);
            EXPECT_EQ((errorOf<CallerResult, VerdaquinAuthError>(caller)),
                      VerdaquinAuthError::http(500, "server_error", "try later"));
   }
        // The refresh has finished resuming its callers before their loops go.
        control.drain();
    }
    EXPECT_EQ(platform.count(Endpoint::token), 1u);

    // A finished (failed) refresh is not reused: the next call asks again.
    platform.clearOverride(Endpoint::token);
    EXPECT_EQ(validToken(), "access-1");
    EXPECT_EQ(platform.count(Endpoint::token), 2u);
}

TEST_F(TokenProviderTest, ACancelledCallerLeavesAtOnceAndTheRefreshRunsOn) {
    storeSession("stale", seconds(-10));
    platform.holdTokenAnswers();
    LoopThread loop;
    boost::asio::cancellation_signal cancel;
    std::promise<std::exception_ptr> left;
    loop.runSync([&] {
        boost::asio::co_spawn(loop.context(), callValidToken(&tokens),
                              boost::asio::bind_cancellation_slot(
                                  cancel.slot(), [&](std::exception_ptr error, CallerResult) { left.set_value(error); }));
    });
    auto staying = start(loop, callValidToken(&tokens));
    ASSERT_TRUE(platform.waitForRequests(1, seconds(10)));
    loop.drain();
    loop.drain();

    // The token answer is still held: only the cancellation can end this caller.
    loop.runSync([&] { cancel.emit(boost::asio::cancellation_type::terminal); });
    auto leaving = left.get_future();
    ASSERT_EQ(leaving.wait_for(seconds(10)), std::future_status::ready);
    try {
        std::rethrow_exception(leaving.get());
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
    } catch (...) {
        ADD_FAILURE() << "the cancelled caller ended with another error";
    }
    EXPECT_EQ(staying.wait_for(milliseconds(50)), std::future_status::timeout);

    platform.releaseTokenAnswers();
    ASSERT_EQ(staying.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_EQ(staying.get().token, "access-1");
    EXPECT_EQ(store->load()->token, "access-1");
    EXPECT_EQ(platform.count(Endpoint::token), 1u);
    control.drain();
}

TEST_F(TokenProviderTest, ExpiryMargin) {
    struct Case {
        const char* name;
        std::optional<std::string> token;
        std::optional<seconds> expiresIn;
        bool refreshes;
    } cases[] = {
        {"3599 s left", "stored", seconds(3599), true},
        {"3600 s left", "stored", seconds(3600), true},
        {"3601 s left", "stored", seconds(3601), false},
        {"a day left", "stored", hours(24), false},
        {"expired", "stored", seconds(-1), true},
        {"no expiry", "stored", std::nullopt, true},
        {"expiry without token", std::nullopt, hours(24), true},
    };
    for (const auto& c : cases) {
        storeSession(c.token, c.expiresIn);
        const std::size_t before = platform.count(Endpoint::token);
        const std::string token = validToken();
        EXPECT_EQ(platform.count(Endpoint::token) - before, c.refreshes ? 1u : 0u) << c.name;
        EXPECT_EQ(token == "stored", !c.refreshes) << c.name;
    }
}

TEST_F(TokenProviderTest, LifetimeFromAnswer) {
    struct Case {
        std::optional<std::string> expiresInJSON;
        seconds expected;
        bool nextCallRefreshes;
    } cases[] = {
        {"120", seconds(120), true},
        {"120.9", seconds(120), true}, // the file keeps whole seconds
        {"7200", seconds(7200), false},
        {"\"120\"", seconds(86400), false},
        {"null", seconds(86400), false},
        {std::nullopt, seconds(86400), false},
        {"1e300", seconds(100LL * 365 * 86400), false}, // capped
    };
    for (const auto& c : cases) {
        const std::string label = c.expiresInJSON.value_or("(absent)");
        storeSession(std::nullopt, std::nullopt);
        platform.setTokenLifetimeJSON(c.expiresInJSON);
        const std::string token = validToken();
        const auto stored = store->load();
        ASSERT_TRUE(stored && stored->tokenExpiresAt) << label;
        EXPECT_EQ(stored->token, token) << label;
        EXPECT_EQ(*stored->tokenExpiresAt, clock->now() + c.expected) << label;
        EXPECT_EQ(stored->refreshCredential, refreshCredential) << label;

        const std::size_t before = platform.count(Endpoint::token);
        EXPECT_EQ(validToken() != token, c.nextCallRefreshes) << label;
        EXPECT_EQ(platform.count(Endpoint::token) - before, c.nextCallRefreshes ? 1u : 0u) << label;
    }
}

TEST_F(TokenProviderTest, TimePassingMakesTheStoredTokenDue) {
    storeSession(std::nullopt, std::nullopt);
    EXPECT_EQ(validToken(), "access-1"); // valid for a day
    clock->advance(hours(22));
    EXPECT_EQ(validToken(), "access-1"); // two hours left
    clock->advance(hours(1) + seconds(1));
    EXPECT_EQ(validToken(), "access-2"); // within the hour
}

TEST_F(TokenProviderTest, AnswerStatusMapping) {
    const std::string rejectedText = "Your sign-in is no longer valid. Please sign in again.";
    const std::string malformedText = "Verdaquin sent an unexpected response. Please try again.";
    struct Case {
        Response answer;
        VerdaquinAuthError expected;
        std::string description;
        std::string logForm;
        std::string logged; // the status line's log form; empty: no line for a 2xx answer
    } cases[] = {
        {jsonAnswer(401, R"({"error":"invalid_credential"})"), VerdaquinAuthError::rejected(), rejectedText,
         "rejected", "http status=401 code=invalid_credential message=-"},
        {jsonAnswer(403, "{}"), VerdaquinAuthError::rejected(), rejectedText, "rejected",
         "http status=403 code=- message=-"},
        {jsonAnswer(400, R"({"error":"expired_token"})"), VerdaquinAuthError::expired(),
         "The sign-in code expired. Try again.", "expired", "expired"},
        {jsonAnswer(400, R"({"error":"access_denied","message":"declined"})"), VerdaquinAuthError::denied(),
         "Sign-in was declined in the browser.", "denied", "denied"},
        {jsonAnswer(500, R"({"error":"server_error","message":"database unavailable"})"),
         VerdaquinAuthError::http(500, "server_error", "database unavailable"),
         "Sign-in failed (HTTP 500: server_error).",
         "http status=500 code=server_error message=database unavailable",
         "http status=500 code=server_error message=database unavailable"},
        {Response::text(502, "<html><body><h1>502 Bad Gateway</h1></body></html>",
                        {{"Content-Type", "text/html"}}),
         VerdaquinAuthError::http(502), "Sign-in failed (HTTP 502).", "http status=502 code=- message=-",
         "http status=502 code=- message=-"},
        {Response::text(200, "<html>hello</html>"), VerdaquinAuthError::malformedResponse(), malformedText,
         "malformedResponse", ""},
        {jsonAnswer(200, R"({"expiresIn":60})"), VerdaquinAuthError::malformedResponse(), malformedText,
         "malformedResponse", ""},
        {jsonAnswer(200, R"({"token":42})"), VerdaquinAuthError::malformedResponse(), malformedText,
         "malformedResponse", ""},
        {jsonAnswer(200, R"(["token"])"), VerdaquinAuthError::malformedResponse(), malformedText,
         "malformedResponse", ""},
        {jsonAnswer(201, R"({"token":"t"})"), VerdaquinAuthError::http(201), "Sign-in failed (HTTP 201).",
         "http status=201 code=- message=-", ""},
    };
    storeSession("stale", seconds(0));
    const auto fileBefore = readFile(store->url());
    for (const auto& c : cases) {
        log::Capture capture;
        platform.overrideAnswer(Endpoint::token, c.answer);
        auto result = start(control, callValidToken(&tokens));
        const auto error = errorOf<CallerResult, VerdaquinAuthError>(result);
        ASSERT_TRUE(error) << c.logForm;
        EXPECT_EQ(*error, c.expected) << c.logForm;
        EXPECT_EQ(error->errorDescription(), c.description);
        EXPECT_EQ(error->logDescription(), c.logForm);
        const std::string statusLine =
            "auth: /api/eu1/v1/ai-proxy/token -> HTTP " + std::to_string(c.answer.status) + " " + c.logged;
        if (c.logged.empty())
            EXPECT_FALSE(capture.contains(" -> HTTP ")) << c.logForm;
        else
            EXPECT_EQ(capture.count(statusLine), 1u) << statusLine;
    }
    // A refused refresh leaves the session file as it was.
    EXPECT_EQ(readFile(store->url()), fileBefore);
}

TEST_F(TokenProviderTest, TransportFailureIsNetwork) {
    storeSession(std::nullopt, std::nullopt);
    platform.stop();
    log::Capture capture;
    auto result = start(control, callValidToken(&tokens));
    const auto error = errorOf<CallerResult, VerdaquinAuthError>(result);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), K::network);
    EXPECT_EQ(error->urlErrorCode(), URLError::cannotConnectToHost);
    EXPECT_EQ(error->errorDescription(), "Can't reach Verdaquin. Check your internet connection.");
    EXPECT_EQ(error->logDescription(), "network urlError=-1004 Could not connect to the server.");
    EXPECT_EQ(capture.count(
                  "auth: /api/eu1/v1/ai-proxy/token network failure: -1004 Could not connect to the server."),
              1u);
}

TEST_F(TokenProviderTest, NoUsableSessionIsNotSignedInAndSendsNothing) {
    auto expectNotSignedIn = [&](const char* label) {
        for (bool force : {false, true}) {
            auto result = start(control, force ? callForceRefreshResult(&tokens) : callValidToken(&tokens));
            EXPECT_EQ((errorOf<CallerResult, VerdaquinAuthError>(result)), VerdaquinAuthError::notSignedIn())
                << label;
        }
    };
    expectNotSignedIn("no file");
    std::filesystem::create_directories(store->url().parent_path());
    std::ofstream(store->url()) << "{broken";
    expectNotSignedIn("unreadable file");
    DeviceSession elsewhere = signedInSession();
    elsewhere.apiBase = boost::urls::url("https://platform.verdaquin.ai.evil.test/api/eu1/");
    store->save(elsewhere);
    expectNotSignedIn("API base no longer valid");
    EXPECT_EQ(platform.requests().size(), 0u);
}

TEST_F(TokenProviderTest, RequestShape) {
    storeSession(std::nullopt, std::nullopt);
    validToken();
    const auto requests = platform.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/eu1/v1/ai-proxy/token");
    EXPECT_EQ(r.serverName, Endpoints::productionPlatformHost);
    EXPECT_EQ(r.header("Host"), Endpoints::productionPlatformHost);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.body, R"({"refreshCredential":")" + refreshCredential + R"("})");
}

TEST_F(TokenProviderTest, FailedSaveStillReturnsTheToken) {
    // A file name at the length limit: readable, but no temporary file fits beside it.
    auto longStore = std::make_shared<SessionStore>(dir.path() / (std::string(250, 'l') + ".json"));
    const std::string original = signedInSession().encodeJSON();
    std::ofstream(longStore->url()) << original;
    TokenProvider provider(longStore, http, clock);

    EXPECT_EQ(run(control, callValidToken(&provider)).token, "access-1");
    EXPECT_EQ(readFile(longStore->url()), original);
    EXPECT_EQ(run(control, callValidToken(&provider)).token, "access-2"); // nothing was kept
}

TEST_F(TokenProviderTest, SignOutDuringRefreshIsNotUndone) {
    storeSession(std::nullopt, std::nullopt);
    platform.holdTokenAnswers();
    auto result = start(control, callValidToken(&tokens));
    ASSERT_TRUE(platform.waitForRequests(1, seconds(10)));
    store->clear();
    platform.releaseTokenAnswers();
    EXPECT_EQ(result.get().token, "access-1");
    EXPECT_FALSE(std::filesystem::exists(store->url()));
}
