#include "VerdaquinCore/Account/PlatformRequest.hpp"
#include "VerdaquinCore/Account/VerdaquinAuthError.hpp"

#include <gtest/gtest.h>

using namespace verdaquin;
using K = VerdaquinAuthError::Kind;

TEST(VerdaquinAuthErrorTest, DescriptionsAndLogForms) {
    struct Case {
        VerdaquinAuthError error;
        std::string description, log;
    } cases[] = {
        {VerdaquinAuthError::http(500, "boom", "it broke"), "Sign-in failed (HTTP 500: boom).",
         "http status=500 code=boom message=it broke"},
        {VerdaquinAuthError::http(502), "Sign-in failed (HTTP 502).", "http status=502 code=- message=-"},
        {VerdaquinAuthError::http(400, std::nullopt, "only a message"), "Sign-in failed (HTTP 400).",
         "http status=400 code=- message=only a message"},
        {VerdaquinAuthError::network(URLError(URLError::timedOut, "curl said something")),
         "Can't reach Verdaquin. Check your internet connection.",
         "network urlError=-1001 The request timed out."},
        {VerdaquinAuthError::notSignedIn(), "You're not signed in.", "notSignedIn"},
        {VerdaquinAuthError::denied(), "Sign-in was declined in the browser.", "denied"},
        {VerdaquinAuthError::expired(), "The sign-in code expired. Try again.", "expired"},
        {VerdaquinAuthError::rejected(), "Your sign-in is no longer valid. Please sign in again.",
         "rejected"},
        {VerdaquinAuthError::malformedResponse(), "Verdaquin sent an unexpected response. Please try again.",
         "malformedResponse"},
        {VerdaquinAuthError::invalidAPIBase(),
         "Verdaquin named an unrecognised server. Please try again later.", "invalidAPIBase"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), c.description);
        EXPECT_STREQ(c.error.what(), c.description.c_str());
        EXPECT_EQ(c.error.logDescription(), c.log);
    }
}

TEST(VerdaquinAuthErrorTest, EqualityComparesCaseAndPayload) {
    EXPECT_EQ(VerdaquinAuthError::http(403), VerdaquinAuthError::http(403, std::nullopt, std::nullopt));
    EXPECT_NE(VerdaquinAuthError::http(403), VerdaquinAuthError::http(404));
    EXPECT_NE(VerdaquinAuthError::http(403), VerdaquinAuthError::http(403, "x"));
    EXPECT_NE(VerdaquinAuthError::rejected(), VerdaquinAuthError::denied());
    EXPECT_EQ(VerdaquinAuthError::network(URLError(-1004, "a")),
              VerdaquinAuthError::network(URLError(-1004, "b")));
    EXPECT_NE(VerdaquinAuthError::network(URLError(-1004)), VerdaquinAuthError::network(URLError(-1001)));
}

TEST(VerdaquinAuthErrorTest, ErrorFromAnswer) {
    struct Case {
        int status;
        std::string body;
        VerdaquinAuthError expected;
    } cases[] = {
        {400, R"({"error":"expired_token"})", VerdaquinAuthError::expired()},
        {403, R"({"error":"access_denied","message":"no"})", VerdaquinAuthError::denied()},
        {500, R"({"error":"db_down","message":"database unavailable"})",
         VerdaquinAuthError::http(500, "db_down", "database unavailable")},
        {502, "<html><body>Bad Gateway</body></html>", VerdaquinAuthError::http(502)},
        {500, R"({"error":"","message":""})", VerdaquinAuthError::http(500)},
        {500, R"({"error":7,"message":["x"]})", VerdaquinAuthError::http(500)},
        {500, R"(["error","access_denied"])", VerdaquinAuthError::http(500)},
        {418, "", VerdaquinAuthError::http(418)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(authErrorFromAnswer(c.status, c.body), c.expected) << c.body;
}
