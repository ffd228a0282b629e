// QuicFlowJudge fed browser-like first flights (a ClientHello spread over two or three Initials)
// with the time passed in: a covered host's packets are held until its ClientHello is whole and
// then all closed, an uncovered host's all pass, what cannot be judged passes at once, and
// holding stays within its bounds of packets and time.

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "VerdaquinCore/Capture/QuicFlowJudge.hpp"
#include "VerdaquinCore/Support/Log.hpp"
#include "tests/Capture/ClientHelloSamples.hpp"
#include "tests/Capture/QuicFlights.hpp"

namespace verdaquin {
void PrintTo(const QuicFlowJudge::Decision& d, std::ostream* out) {
    *out << "{packet " << d.packetId << ", " << (d.verdict == QuicFlowJudge::Verdict::close ? "close" : "accept")
         << "}";
}
} // namespace verdaquin

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;
using Decision = QuicFlowJudge::Decision;
using Decisions = std::vector<Decision>;

namespace {

const QuicFlowJudge::TimePoint start{std::chrono::hours(1)};
constexpr auto passes = QuicFlowJudge::Verdict::accept;
constexpr auto closes = QuicFlowJudge::Verdict::close;
const std::string closedLine = "closed QUIC to covered.example so the client uses TCP";

Bytes connectionId(std::uint8_t n) {
    return Bytes{0x9e, n, 0x10, 0x20, 0x30, 0x40, 0x50, n};
}

std::vector<Bytes> flightTo(const std::string& host, std::uint8_t connection, std::size_t packets = 2,
                            QuicVersion version = QuicVersion::v1) {
    return browserFlight(version, connectionId(connection),
                         browserClientHello(host, packets == 2 ? 1216 : 1800), packets, connection);
}

std::span<const std::uint8_t> span(const Bytes& bytes) {
    return bytes;
}

class QuicFlowJudgeTest : public ::testing::Test {
protected:
    log::Capture logged;
    std::vector<std::string> asked;
    QuicFlowJudge::Limits limits;

    QuicFlowJudge judge() {
        return QuicFlowJudge(
            limits,
            [](std::span<const std::uint8_t> hello) {
                return serverNameOf(Bytes(hello.begin(), hello.end()));
            },
            [this](const std::string& host) {
                asked.push_back(host);
                return host == "covered.example";
            });
    }
};

} // namespace

TEST_F(QuicFlowJudgeTest, ACoveredFlightIsHeldUntilWholeThenClosedEntirely) {
    auto j = judge();
    for (const std::size_t packets : {2u, 3u}) {
        SCOPED_TRACE(packets);
        const auto flight = flightTo("covered.example", static_cast<std::uint8_t>(packets), packets);
        Decisions expected;
        for (std::uint32_t i = 0; i + 1 < flight.size(); ++i) {
            EXPECT_EQ(j.judge(i, span(flight[i]), start + i * 1ms), Decisions{}) << "packet " << i << " held";
            expected.push_back({i, closes});
        }
        EXPECT_EQ(j.held(), flight.size() - 1);
        const auto last = static_cast<std::uint32_t>(flight.size() - 1);
        expected.push_back({last, closes});
        EXPECT_EQ(j.judge(last, span(flight.back()), start + 5ms), expected);
        EXPECT_EQ(j.held(), 0u);
        // A retransmission of the connection's Initial is closed at once.
        EXPECT_EQ(j.judge(50, span(flight[0]), start + 200ms), (Decisions{{50, closes}}));
    }
    EXPECT_EQ(logged.count(closedLine), 1u) << "logged once per host";
}

TEST_F(QuicFlowJudgeTest, AnUncoveredFlightIsHeldUntilWholeThenAllPass) {
    auto j = judge();
    const auto flight = flightTo("uncovered.example", 1);
    // The second packet first: whichever comes first is held.
    EXPECT_EQ(j.judge(8, span(flight[1]), start), Decisions{});
    EXPECT_EQ(j.judge(9, span(flight[0]), start + 1ms), (Decisions{{8, passes}, {9, passes}}));
    EXPECT_EQ(asked, std::vector<std::string>{"uncovered.example"});
    EXPECT_FALSE(logged.contains("closed QUIC"));
}

TEST_F(QuicFlowJudgeTest, OnlyTheCompletedConnectionsHeldPacketsAreSettled) {
    auto j = judge();
    const auto covered = flightTo("covered.example", 1);
    const auto uncovered = flightTo("uncovered.example", 2);
    const auto coveredV2 = flightTo("covered.example", 1, 2, QuicVersion::v2); // same ID, other version
    EXPECT_EQ(j.judge(1, span(covered[0]), start), Decisions{});
    EXPECT_EQ(j.judge(2, span(uncovered[0]), start), Decisions{});
    EXPECT_EQ(j.judge(3, span(coveredV2[0]), start), Decisions{});
    EXPECT_EQ(j.judge(4, span(uncovered[1]), start), (Decisions{{2, passes}, {4, passes}}));
    EXPECT_EQ(j.judge(5, span(covered[1]), start), (Decisions{{1, closes}, {5, closes}}));
    EXPECT_EQ(j.judge(6, span(coveredV2[1]), start), (Decisions{{3, closes}, {6, closes}}));
}

// Whatever cannot be judged passes at once and leaves nothing held.
TEST_F(QuicFlowJudgeTest, WhatCannotBeJudgedPassesAtOnce) {
    const Bytes hello = browserClientHello("covered.example", 100);
    Bytes noName = hello;
    // The server-name extension's type (first extension, at a fixed place) becomes another one.
    noName[4 + 2 + 32 + 1 + 2 + 6 + 2 + 2 + 1] = 0x77;
    Bytes tampered = initialDatagram(QuicVersion::v1, connectionId(5), 0, cryptoOf(hello, 0, hello.size()));
    tampered[tampered.size() - 3] ^= 0x01;
    const struct {
        const char* name;
        std::optional<Bytes> payload;
    } cases[] = {
        {"noUdpDatagram", std::nullopt},
        {"notQuic", Bytes(1200, 0x41)},
        {"shortHeader", Bytes{0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"unreadableInitial", tampered},
        {"noServerName",
         initialDatagram(QuicVersion::v1, connectionId(6), 0, cryptoOf(noName, 0, noName.size()))},
        {"empty", Bytes{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto j = judge();
        std::optional<std::span<const std::uint8_t>> payload;
        if (c.payload) payload = span(*c.payload);
        EXPECT_EQ(j.judge(42, payload, start), (Decisions{{42, passes}}));
        EXPECT_EQ(j.held(), 0u);
    }
    EXPECT_TRUE(asked.empty()) << "no host to ask about";
}

TEST_F(QuicFlowJudgeTest, AConnectionGivenUpOnLetsItsHeldPacketsPass) {
    auto j = judge();
    const auto flight = flightTo("covered.example", 3);
    ASSERT_EQ(j.judge(1, span(flight[0]), start), Decisions{});
    // The client closes the connection (CONNECTION_CLOSE in an Initial of the same ID).
    const Bytes closeFrame{0x1c, 0x00, 0x00, 0x00};
    const Bytes closing = initialDatagram(QuicVersion::v1, connectionId(3), 5, closeFrame);
    EXPECT_EQ(j.judge(2, span(closing), start + 1ms), (Decisions{{1, passes}, {2, passes}}));
    EXPECT_EQ(j.held(), 0u);
}

TEST_F(QuicFlowJudgeTest, HeldPacketsAreBoundedInCountAndTime) {
    limits.maxHeldPackets = 3;
    limits.holdTime = 100ms;
    auto j = judge();
    std::vector<std::vector<Bytes>> flights;
    for (std::uint8_t n = 0; n < 5; ++n)
        flights.push_back(flightTo("covered.example", n));
    EXPECT_EQ(j.judge(0, span(flights[0][0]), start), Decisions{});
    EXPECT_EQ(j.judge(1, span(flights[1][0]), start + 10ms), Decisions{});
    EXPECT_EQ(j.judge(2, span(flights[2][0]), start + 20ms), Decisions{});
    // Beyond the bound the oldest held packet passes.
    EXPECT_EQ(j.judge(3, span(flights[3][0]), start + 30ms), (Decisions{{0, passes}}));
    EXPECT_EQ(j.judge(4, span(flights[4][0]), start + 40ms), (Decisions{{1, passes}}));
    EXPECT_EQ(j.held(), 3u);
    // The connection whose first packet was let go is still closed from its second on.
    EXPECT_EQ(j.judge(5, span(flights[0][1]), start + 50ms), (Decisions{{5, closes}}));

    EXPECT_EQ(j.nextExpiry(), start + 120ms);
    EXPECT_EQ(j.expire(start + 119ms), Decisions{});
    EXPECT_EQ(j.expire(start + 120ms), (Decisions{{2, passes}}));
    // A packet judged later lets the expired ones go first.
    EXPECT_EQ(j.judge(6, span(Bytes(1200, 0x41)), start + 135ms), (Decisions{{3, passes}, {6, passes}}));
    EXPECT_EQ(j.releaseAll(), (Decisions{{4, passes}}));
    EXPECT_EQ(j.nextExpiry(), std::nullopt);
}

TEST_F(QuicFlowJudgeTest, HostsAreLoggedOncePerHostWithinTheirBound) {
    limits.maxLoggedHosts = 1;
    auto j = QuicFlowJudge(
        limits,
        [](std::span<const std::uint8_t> hello) { return serverNameOf(Bytes(hello.begin(), hello.end())); },
        [](const std::string&) { return true; });
    std::uint8_t n = 0;
    for (const char* host : {"a.example", "a.example", "b.example", "a.example"}) {
        const auto flight = flightTo(host, ++n);
        j.judge(0, span(flight[0]), start);
        EXPECT_EQ(j.judge(1, span(flight[1]), start), (Decisions{{0, closes}, {1, closes}}));
    }
    // The bound forgot a.example once b.example came, so a.example is logged again.
    EXPECT_EQ(logged.count("closed QUIC to a.example so the client uses TCP"), 2u);
    EXPECT_EQ(logged.count("closed QUIC to b.example so the client uses TCP"), 1u);
}

TEST_F(QuicFlowJudgeTest, AHostThatCannotBeJudgedPasses) {
    auto j = QuicFlowJudge(
        limits,
        [](std::span<const std::uint8_t> hello) { return serverNameOf(Bytes(hello.begin(), hello.end())); },
        [](const std::string&) -> bool { throw std::runtime_error("rules unavailable"); });
    const auto flight = flightTo("covered.example", 1);
    j.judge(0, span(flight[0]), start);
    EXPECT_EQ(j.judge(1, span(flight[1]), start), (Decisions{{0, passes}, {1, passes}}));
    EXPECT_TRUE(logged.contains("could not be judged")) << ::testing::PrintToString(logged.lines());
}

// Once closed, a connection stays closed after the reader has forgotten it: its retransmitted
// Initials, its 0-RTT packets and the CONNECTION_CLOSE it gives up with are closed at once,
// for closedFor and within maxClosedConnections.
TEST_F(QuicFlowJudgeTest, AClosedConnectionsLaterPacketsAreClosedAtOnce) {
    limits.reader.maxAge = 1s;
    limits.closedFor = 10s;
    limits.maxClosedConnections = 2;
    auto j = judge();
    const auto flight = flightTo("covered.example", 1);
    j.judge(0, span(flight[0]), start);
    ASSERT_EQ(j.judge(1, span(flight[1]), start), (Decisions{{0, closes}, {1, closes}}));

    Bytes zeroRtt = flight[0];
    zeroRtt[0] = static_cast<std::uint8_t>((zeroRtt[0] & 0xcf) | 0x10); // the long-header type: 0-RTT
    const Bytes giveUp = initialDatagram(QuicVersion::v1, connectionId(1), 9, Bytes{0x1c, 0x00, 0x00, 0x00});
    // Past the reader's age: without the memory the retransmission would be held anew.
    EXPECT_EQ(j.judge(2, span(flight[0]), start + 5s), (Decisions{{2, closes}}));
    EXPECT_EQ(j.judge(3, span(zeroRtt), start + 5s), (Decisions{{3, closes}}));
    EXPECT_EQ(j.judge(4, span(giveUp), start + 9s), (Decisions{{4, closes}}));
    EXPECT_EQ(j.held(), 0u);
    // After closedFor the connection is judged afresh.
    EXPECT_EQ(j.judge(5, span(giveUp), start + 10s), (Decisions{{5, passes}}));

    // The memory holds maxClosedConnections; the oldest goes first.
    for (std::uint8_t n = 2; n <= 4; ++n) {
        const auto other = flightTo("covered.example", n);
        j.judge(10, span(other[0]), start + 11s);
        ASSERT_EQ(j.judge(11, span(other[1]), start + 11s), (Decisions{{10, closes}, {11, closes}}));
    }
    const auto forgotten = flightTo("covered.example", 2);
    const auto remembered = flightTo("covered.example", 4);
    EXPECT_EQ(j.judge(20, span(forgotten[0]), start + 13s), Decisions{}) << "held anew";
    EXPECT_EQ(j.judge(21, span(remembered[0]), start + 13s), (Decisions{{21, closes}}));
}
