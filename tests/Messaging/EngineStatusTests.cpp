// The status record's JSON: exact bytes as the app receives them, strict on the four required
// members, lenient on the two optional ones.

#include <gtest/gtest.h>

#include "VerdaquinCore/Messaging/EngineStatus.hpp"
#include "tests/Messaging/Printing.hpp"

using namespace verdaquin;

namespace {

SystemTime date(const char* text) { return parseISO8601(text).value(); }

EngineStatus decode(const std::string& text) { return EngineStatus::fromJSON(parseJSON(text)); }

} // namespace

TEST(EngineStatusTest, EncodesWithSortedKeysAndLeavesAbsentMembersOut) {
    struct Case {
        const char* name;
        EngineStatus status;
        const char* json;
    };
    const Case cases[] = {
        {"running, signed out, one notice",
         {true, false, 12, EngineNotice::signedOut(), false, date("2026-12-15T12:00:00Z")},
         R"({"certificateUpdateAvailable":false,"notice":{"kind":"signedOut"},"routedRequests":12,)"
         R"("running":true,"signedIn":false,"updatedAt":"2026-12-15T12:00:00Z"})"},
        {"router unreachable carries its since",
         {true, true, 0, EngineNotice::routerUnreachable(date("2026-12-15T11:55:00Z")), true,
          date("2026-12-15T12:00:00Z")},
         R"({"certificateUpdateAvailable":true,"notice":{"kind":"routerUnreachable","since":"2026-12-15T11:55:00Z"},)"
         R"("routedRequests":0,"running":true,"signedIn":true,"updatedAt":"2026-12-15T12:00:00Z"})"},
        {"no notice, no certificate flag",
         {false, true, 9007199254740993, std::nullopt, std::nullopt, date("2026-01-02T03:04:05Z")},
         R"({"routedRequests":9007199254740993,"running":false,"signedIn":true,"updatedAt":"2026-01-02T03:04:05Z"})"},
        {"session expired",
         {true, true, 3, EngineNotice::sessionExpired(), false, date("2026-12-15T12:00:00Z")},
         R"({"certificateUpdateAvailable":false,"notice":{"kind":"sessionExpired"},"routedRequests":3,)"
         R"("running":true,"signedIn":true,"updatedAt":"2026-12-15T12:00:00Z"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(writeJSON(c.status.toJSON()), c.json);
        EXPECT_EQ(decode(c.json), c.status);
    }
}

TEST(EngineStatusTest, UnreadableOptionalMembersDecodeAsAbsent) {
    const std::string required = R"("routedRequests":5,"running":true,"signedIn":true,"updatedAt":"2026-12-15T12:00:00Z")";
    struct Case {
        const char* name;
        std::string extra;
        std::optional<EngineNotice> notice;
        std::optional<bool> certificateUpdateAvailable;
    };
    const Case cases[] = {
        {"neither present", "", std::nullopt, std::nullopt},
        {"unknown notice kind", R"("notice":{"kind":"walletEmpty"},)", std::nullopt, std::nullopt},
        {"router unreachable without since", R"("notice":{"kind":"routerUnreachable"},)", std::nullopt, std::nullopt},
        {"since not a date", R"("notice":{"kind":"routerUnreachable","since":"yesterday"},)", std::nullopt,
         std::nullopt},
        {"notice not an object", R"("notice":"signedOut",)", std::nullopt, std::nullopt},
        {"notice null", R"("notice":null,)", std::nullopt, std::nullopt},
        {"kind not a string", R"("notice":{"kind":1},)", std::nullopt, std::nullopt},
        {"flag not a boolean", R"("certificateUpdateAvailable":"yes",)", std::nullopt, std::nullopt},
        {"flag as a number", R"("certificateUpdateAvailable":1,)", std::nullopt, std::nullopt},
        {"bad notice beside a good flag", R"("certificateUpdateAvailable":true,"notice":{"kind":"x"},)", std::nullopt,
         true},
        {"good notice beside a bad flag", R"("certificateUpdateAvailable":[],"notice":{"kind":"sessionExpired"},)",
         EngineNotice::sessionExpired(), std::nullopt},
        {"since is not read for the other kinds", R"("notice":{"kind":"signedOut","since":42},)",
         EngineNotice::signedOut(), std::nullopt},
        {"unknown keys ignored", R"("extra":{"a":[1,2]},"notice":{"kind":"signedOut","more":true},)",
         EngineNotice::signedOut(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = "{" + c.extra + required + "}";
        EngineStatus status;
        ASSERT_NO_THROW(status = decode(text)) << text;
        EXPECT_EQ(status.notice, c.notice);
        EXPECT_EQ(status.certificateUpdateAvailable, c.certificateUpdateAvailable);
        EXPECT_TRUE(status.running);
        EXPECT_TRUE(status.signedIn);
        EXPECT_EQ(status.routedRequests, 5);
        EXPECT_EQ(status.updatedAt, date("2026-12-15T12:00:00Z"));
    }
}

TEST(EngineStatusTest, MissingOrMistypedRequiredMembersRejectTheRecord) {
    const char* texts[] = {
        R"({"running":true,"signedIn":true,"updatedAt":"2026-12-15T12:00:00Z"})",
        R"({"routedRequests":1,"signedIn":true,"updatedAt":"2026-12-15T12:00:00Z"})",
        R"({"routedRequests":1,"running":true,"updatedAt":"2026-12-15T12:00:00Z"})",
        R"({"routedRequests":1,"running":true,"signedIn":true})",
        R"({"routedRequests":"1","running":true,"signedIn":true,"updatedAt":"2026-12-15T12:00:00Z"})",
        R"({"routedRequests":1.5,"running":true,"signedIn":true,"updatedAt":"2026-12-15T12:00:00Z"})",
        R"({"routedRequests":1,"running":"true","signedIn":true,"updatedAt":"2026-12-15T12:00:00Z"})",
        R"({"routedRequests":1,"running":true,"signedIn":null,"updatedAt":"2026-12-15T12:00:00Z"})",
        R"({"routedRequests":1,"running":true,"signedIn":true,"updatedAt":"2026-12-15 12:00:00"})",
        R"({"routedRequests":1,"running":true,"signedIn":true,"updatedAt":"2026-12-15T12:00:00.5Z"})",
        R"({"routedRequests":1,"running":true,"signedIn":true,"updatedAt":1765800000})",
        R"([{"routedRequests":1,"running":true,"signedIn":true,"updatedAt":"2026-12-15T12:00:00Z"}])",
    };
    for (const char* text : texts) EXPECT_THROW(decode(text), JSONDecodeError) << text;
}

TEST(EngineStatusTest, ANoticeDecodedOnItsOwnIsStrict) {
    EXPECT_EQ(EngineNotice::fromJSON(parseJSON(R"({"kind":"routerUnreachable","since":"2026-12-15T11:55:00Z"})")),
              EngineNotice::routerUnreachable(date("2026-12-15T11:55:00Z")));
    EXPECT_EQ(EngineNotice::fromJSON(parseJSON(R"({"kind":"signedOut","since":"garbage"})")), EngineNotice::signedOut());
    const char* bad[] = {
        R"({})",
        R"({"kind":"routerunreachable","since":"2026-12-15T11:55:00Z"})",
        R"({"kind":"routerUnreachable"})",
        R"({"kind":"routerUnreachable","since":"2026-12-15"})",
        R"({"kind":null})",
        R"("signedOut")",
    };
    for (const char* text : bad) EXPECT_THROW(EngineNotice::fromJSON(parseJSON(text)), JSONDecodeError) << text;
}
