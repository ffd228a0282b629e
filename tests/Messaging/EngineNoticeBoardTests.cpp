// The notice board's memory: runs of router failures keep when they began, notices age out after
// five minutes, and successes and new sessions clear what they resolve.

#include <gtest/gtest.h>

#include <stdexcept>

#include "VerdaquinCore/Account/VerdaquinAuthError.hpp"
#include "VerdaquinCore/HTTPClient/URLError.hpp"
#include "VerdaquinCore/Messaging/EngineNoticeBoard.hpp"
#include "tests/Messaging/Printing.hpp"

using namespace verdaquin;
using namespace std::chrono_literals;

namespace {

const SystemTime t0 = SystemTime{} + std::chrono::hours(24 * 365 * 50);

SystemTime at(std::chrono::seconds offset) { return t0 + offset; }

EngineNotice unreachable(std::chrono::seconds since) { return EngineNotice::routerUnreachable(at(since)); }

} // namespace

TEST(EngineNoticeBoardTest, RouterFailuresLessThanTheLifetimeApartKeepTheFirstSince) {
    struct Step {
        std::chrono::seconds notedAt;
        EngineNotice notice;
        EngineNotice expected; // current right after noting
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"gaps of 200 and 250 s keep the run, 350 s starts a new one",
         {{0s, unreachable(0s), unreachable(0s)},
          {200s, unreachable(200s), unreachable(0s)},
          {450s, unreachable(450s), unreachable(0s)},
          {800s, unreachable(800s), unreachable(800s)}}},
        {"a gap of exactly the lifetime starts a new run",
         {{0s, unreachable(0s), unreachable(0s)}, {300s, unreachable(300s), unreachable(300s)}}},
        {"another notice in between starts a new run",
         {{0s, unreachable(0s), unreachable(0s)},
          {10s, EngineNotice::signedOut(), EngineNotice::signedOut()},
          {20s, unreachable(20s), unreachable(20s)}}},
        {"any other notice replaces a run at once",
         {{0s, unreachable(0s), unreachable(0s)},
          {5s, EngineNotice::sessionExpired(), EngineNotice::sessionExpired()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineNoticeBoard board;
        for (const auto& step : c.steps) {
            board.note(step.notice, at(step.notedAt));
            EXPECT_EQ(board.current(at(step.notedAt)), step.expected) << "at " << step.notedAt.count() << " s";
        }
    }
}

TEST(EngineNoticeBoardTest, ANoticeIsCurrentForTheLifetimeAfterItWasLastNoted) {
    EngineNoticeBoard board;
    EXPECT_EQ(board.current(at(0s)), std::nullopt);

    board.note(EngineNotice::signedOut(), at(100s));
    EXPECT_EQ(board.current(at(399s)), EngineNotice::signedOut());
    EXPECT_EQ(board.current(at(400s)), std::nullopt);
    // A time before the noting (a clock set back) still shows it.
    EXPECT_EQ(board.current(at(50s)), EngineNotice::signedOut());

    // Each router failure renews the lifetime while the run keeps its start.
    board.note(unreachable(1000s), at(1000s));
    board.note(unreachable(1250s), at(1250s));
    EXPECT_EQ(board.current(at(1549s)), unreachable(1000s));
    EXPECT_EQ(board.current(at(1550s)), std::nullopt);
    // The aged notice stays stored but no longer joins a new failure into its run.
    board.note(unreachable(1600s), at(1600s));
    EXPECT_EQ(board.current(at(1600s)), unreachable(1600s));
}

TEST(EngineNoticeBoardTest, RoutedClearsEveryNoticeAndSessionSavedOnlyTheSignInOnes) {
    struct Case {
        std::optional<EngineNotice> before;
        std::optional<EngineNotice> afterRouted;
        std::optional<EngineNotice> afterSessionSaved;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {EngineNotice::signedOut(), std::nullopt, std::nullopt},
        {EngineNotice::sessionExpired(), std::nullopt, std::nullopt},
        {unreachable(0s), std::nullopt, unreachable(0s)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before ? writeJSON(c.before->toJSON()) : "empty board");
        EngineNoticeBoard board;
        if (c.before) board.note(*c.before, at(0s));

        EngineNoticeBoard routed = board;
        routed.routed();
        EXPECT_EQ(routed.current(at(1s)), c.afterRouted);
        if (!c.afterRouted) {
            EXPECT_EQ(routed, EngineNoticeBoard{});
        }

        EngineNoticeBoard saved = board;
        saved.sessionSaved();
        EXPECT_EQ(saved.current(at(1s)), c.afterSessionSaved);
        if (!c.afterSessionSaved) {
            EXPECT_EQ(saved, EngineNoticeBoard{});
        }
    }

    // A cleared board starts a fresh run.
    EngineNoticeBoard board;
    board.note(unreachable(0s), at(0s));
    board.routed();
    board.note(unreachable(10s), at(10s));
    EXPECT_EQ(board.current(at(10s)), unreachable(10s));
}

TEST(EngineNoticeBoardTest, NoticeForARouterErrorDependsOnTheSignInAndTheErrorKind) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool signedIn;
        EngineNotice expected;
    };
    const auto auth = [](VerdaquinAuthError e) { return std::make_exception_ptr(e); };
    const Case cases[] = {
        {"signed out wins over expired", auth(VerdaquinAuthError::expired()), false, EngineNotice::signedOut()},
        {"signed out wins over a transport error", std::make_exception_ptr(URLError(URLError::timedOut)), false,
         EngineNotice::signedOut()},
        {"denied", auth(VerdaquinAuthError::denied()), true, EngineNotice::sessionExpired()},
        {"expired", auth(VerdaquinAuthError::expired()), true, EngineNotice::sessionExpired()},
        {"rejected", auth(VerdaquinAuthError::rejected()), true, EngineNotice::sessionExpired()},
        {"not signed in", auth(VerdaquinAuthError::notSignedIn()), true, EngineNotice::signedOut()},
        {"platform http error", auth(VerdaquinAuthError::http(500)), true, unreachable(7s)},
        {"platform unreachable", auth(VerdaquinAuthError::network(URLError(URLError::cannotConnectToHost))), true,
         unreachable(7s)},
        {"malformed platform answer", auth(VerdaquinAuthError::malformedResponse()), true, unreachable(7s)},
        {"invalid API base", auth(VerdaquinAuthError::invalidAPIBase()), true, unreachable(7s)},
        {"transport error", std::make_exception_ptr(URLError(URLError::cannotConnectToHost)), true,
         unreachable(7s)},
        {"any other error", std::make_exception_ptr(std::runtime_error("boom")), true, unreachable(7s)},
        {"not even an exception", std::make_exception_ptr(42), true, unreachable(7s)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EngineNoticeBoard::notice(c.error, c.signedIn, at(7s)), c.expected);
    }
}
