// The connection cap: the default leaves descriptors for everything a connection and the process
// need besides the client sockets, and the cap admits no more than its limit.

#include <gtest/gtest.h>

#include "VerdaquinCore/InterceptEngine/ClientConnectionCap.hpp"

using namespace verdaquin;

TEST(ClientConnectionCap, TheDefaultLeavesRoomForOriginSocketsAndTheRest) {
    std::size_t previous = 0;
    for (const std::uint64_t openFiles : {16ull, 64ull, 256ull, 1024ull, 4096ull, 20000ull, 1048576ull}) {
        SCOPED_TRACE(openFiles);
        const std::size_t cap = ClientConnectionCap::forOpenFileLimit(openFiles);
        EXPECT_GE(cap, 1u);
        EXPECT_GE(cap, previous);
        previous = cap;
        // Each connection may hold its client and its origin socket; at least 64 remain.
        if (openFiles >= 256) {
            EXPECT_LE(2 * cap + 64, openFiles);
        }
    }
    // A few hundred splices at the desktop default of 1,024 no longer take every descriptor.
    EXPECT_LT(ClientConnectionCap::forOpenFileLimit(1024), 450u);
    EXPECT_GT(ClientConnectionCap::forOpenFileLimit(1024), 300u);
    // No limit at all still gives a finite cap.
    EXPECT_EQ(ClientConnectionCap::forOpenFileLimit(~0ull), ClientConnectionCap::forOpenFileLimit(1ull << 20));
}

TEST(ClientConnectionCap, AdmitsUpToItsLimitAndAgainOnceAPlaceIsGivenBack) {
    ClientConnectionCap cap(100);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(cap.tryTake()) << i;
    EXPECT_FALSE(cap.tryTake());
    EXPECT_FALSE(cap.tryTake());
    EXPECT_EQ(cap.taken(), 100u);
    cap.give();
    EXPECT_TRUE(cap.tryTake());
    EXPECT_FALSE(cap.tryTake());
}
