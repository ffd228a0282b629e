// Which request targets the engine answers itself for the doctor, and with what.

#include <gtest/gtest.h>

#include "VerdaquinCore/InterceptEngine/DoctorCheck.hpp"

using namespace verdaquin;

TEST(DoctorCheckTest, AnswersOnlyItsOwnPathAndEchoesOnlyPlainTokens) {
    struct Case {
        const char* target;
        int status; // 0: not a doctor check, the request goes on as any other
        const char* body;
    } cases[] = {
        {"/.well-known/verdaquin-doctor/ab12-CD", 200, "verdaquin answered ab12-CD for curl (pid 7)\n"},
        {"/.well-known/verdaquin-doctor/ab12?x=1", 200, "verdaquin answered ab12 for curl (pid 7)\n"},
        {"/.well-known/verdaquin-doctor/", 400, nullptr},
        {"/.well-known/verdaquin-doctor/a/b", 400, nullptr},
        {"/.well-known/verdaquin-doctor/%0d%0aX:1", 400, nullptr},
        {"/.well-known/verdaquin-doctor/" "0123456789012345678901234567890123456789012345678901234567890123456789", 400,
         nullptr},
        {"/.well-known/verdaquin-doctorX/ab", 0, nullptr},
        {"/v1/messages?p=/.well-known/verdaquin-doctor/ab", 0, nullptr},
        {"/", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto answer = doctorCheck::answer(c.target, "curl (pid 7)");
        if (c.status == 0) {
            EXPECT_FALSE(answer);
            continue;
        }
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        if (c.body) {
            EXPECT_EQ(answer->body, c.body);
        }
    }
    EXPECT_EQ(doctorCheck::answer("/.well-known/verdaquin-doctor/ab", "")->body, "verdaquin answered ab\n");
}
