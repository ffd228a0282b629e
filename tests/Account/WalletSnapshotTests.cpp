#include "VerdaquinCore/Account/WalletSnapshot.hpp"
#include "VerdaquinCore/Support/Json.hpp"

#include <gtest/gtest.h>

using namespace verdaquin;
using namespace std::chrono;

namespace {
const SystemTime periodStart = sys_days{year{2026} / 2 / 1} + hours{8};
const std::int64_t periodStartEpoch = duration_cast<seconds>(periodStart.time_since_epoch()).count();
} // namespace

TEST(WalletSnapshotTest, CurrencyAloneLeavesEverythingElseAbsent) {
    EXPECT_EQ(WalletSnapshot::decodeJSON(R"({"currency":"EUR"})"), WalletSnapshot{"EUR"});
    EXPECT_EQ(
        WalletSnapshot::decodeJSON(R"({"currency":"EUR","limitMinor":null,"periodEnd":null,"other":1})"),
        WalletSnapshot{"EUR"});
}

TEST(WalletSnapshotTest, DecodesAllMembers) {
    const auto w = WalletSnapshot::decodeJSON(
        R"({"currency":"USD","limitMinor":5000,"spentMinor":1250,"remainingMinor":3750,"savedMinor":-3,)"
        R"("periodStart":)" +
        std::to_string(periodStartEpoch) + R"(,"periodEnd":"2026-03-01T08:00:00Z"})");
    EXPECT_EQ(w, (WalletSnapshot{"USD", 5000, 1250, 3750, -3, periodStart,
                                 SystemTime{sys_days{year{2026} / 3 / 1} + hours{8}}}));
}

TEST(WalletSnapshotTest, BothTimeFormsGiveTheSameInstant) {
    struct Case {
        std::string json;
        SystemTime expected;
    } cases[] = {
        {std::to_string(periodStartEpoch), periodStart},
        {std::to_string(periodStartEpoch) + ".25", periodStart + milliseconds{250}},
        {"\"2026-02-01T08:00:00Z\"", periodStart},
        {"\"2026-02-01T08:00:00.250Z\"", periodStart + milliseconds{250}},
        {"\"2026-02-01T08:00:00.5Z\"", periodStart + milliseconds{500}},
        {"\"2026-02-01T09:00:00.123456+01:00\"", periodStart + microseconds{123456}},
        {"0", SystemTime{}},
    };
    for (const auto& c : cases) {
        const auto w = WalletSnapshot::decodeJSON(R"({"currency":"EUR","periodStart":)" + c.json + "}");
        ASSERT_TRUE(w.periodStart) << c.json;
        EXPECT_EQ(*w.periodStart, c.expected) << c.json;
    }
}

TEST(WalletSnapshotTest, BadTimesFailWithBadDate) {
    for (const char* bad : {"\"2026-02-01\"", "\"2026-02-01T08:00:00\"", "\"2026-02-01T08:00:00.Z\"",
                            "\"2026-02-01T08:00:00.5\"", "\"9999-12-31T00:00:00Z\"", "\"yesterday\"", "true",
                            "[]", "{}", "1e300"}) {
        try {
            WalletSnapshot::decodeJSON(std::string(R"({"currency":"EUR","periodEnd":)") + bad + "}");
            ADD_FAILURE() << "decoded " << bad;
        } catch (const JSONDecodeError& e) {
            EXPECT_STREQ(e.what(), "bad date") << bad;
        }
    }
}

TEST(WalletSnapshotTest, WrongTypesFail) {
    for (const char* bad :
         {R"({})", R"({"currency":null})", R"({"currency":5})", R"({"currency":"EUR","spentMinor":"12"})",
          R"({"currency":"EUR","spentMinor":12.5})", R"({"currency":"EUR","limitMinor":true})", "[]", "nope"})
        EXPECT_THROW(WalletSnapshot::decodeJSON(bad), JSONDecodeError) << bad;
}

TEST(WalletSnapshotTest, EncodesPresentMembersOnly) {
    EXPECT_EQ(WalletSnapshot{"EUR"}.encodeJSON(), R"({"currency":"EUR"})");
    const WalletSnapshot w{"EUR", 10, std::nullopt, 7, std::nullopt, periodStart};
    EXPECT_EQ(
        w.encodeJSON(),
        R"({"currency":"EUR","limitMinor":10,"periodStart":"2026-02-01T08:00:00Z","remainingMinor":7})");
    EXPECT_EQ(WalletSnapshot::decodeJSON(w.encodeJSON()), w);
}
