// QuicInitialReader fed client Initial packets built here the way browsers send them: a ClientHello
// of about 1,900 bytes (a post-quantum key share) cut into CRYPTO frames, shuffled over two or
// more packets with PING and PADDING between, arriving in any order; frames that overlap, repeat
// or leave gaps; datagrams that are no Initial or cannot be read; and the reader's bounds on
// connections, bytes and age.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "VerdaquinCore/Capture/QuicInitialReader.hpp"
#include "tests/Capture/ClientHelloSamples.hpp"
#include "tests/Capture/QuicFlights.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;
using Status = QuicInitialReader::Status;
using TimePoint = QuicInitialReader::TimePoint;

namespace {

const TimePoint start{std::chrono::hours(1)};

std::string statusName(Status status) {
    switch (status) {
    case Status::needMore:
        return "needMore";
    case Status::complete:
        return "complete";
    case Status::notInitial:
        return "notInitial";
    case Status::unreadable:
        return "unreadable";
    }
    return "?";
}

Bytes connectionId(std::uint8_t n) { return Bytes{0x5a, n, 0x01, 0x02, 0x03, 0x04, 0x05, n}; }

struct FlightCase {
    const char* name;
    QuicVersion version;
    std::size_t keyShareBytes;
    std::size_t packets;
    std::vector<std::size_t> order;
};

void PrintTo(const FlightCase& c, std::ostream* out) { *out << c.name; }

class BrowserFlightTest : public ::testing::TestWithParam<FlightCase> {};

TEST_P(BrowserFlightTest, ClientHelloIsWholeOnlyWithTheLastPacketInAnyOrder) {
    const auto& c = GetParam();
    const Bytes hello = browserClientHello("chat.example.net", c.keyShareBytes);
    const Bytes dcid = connectionId(7);
    ASSERT_GT(hello.size(), (c.packets - 1) * 1200) << "the ClientHello must need every packet";
    const auto flight = browserFlight(c.version, dcid, hello, c.packets, 20240601);
    for (const auto& datagram : flight) EXPECT_EQ(datagram.size(), datagramSize);

    QuicInitialReader reader;
    for (std::size_t i = 0; i < c.order.size(); ++i) {
        const auto verdict = reader.feed(flight[c.order[i]], start + i * 1ms);
        const bool last = i + 1 == c.order.size();
        ASSERT_EQ(statusName(verdict.status), last ? "complete" : "needMore") << "packet " << c.order[i];
        EXPECT_EQ(verdict.connectionId, dcid);
        if (last) {
            EXPECT_EQ(verdict.clientHello, hello);
            EXPECT_EQ(serverNameOf(verdict.clientHello), "chat.example.net");
        } else {
            EXPECT_TRUE(verdict.clientHello.empty());
        }
    }
    EXPECT_EQ(reader.connections(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Quic, BrowserFlightTest,
    ::testing::Values(FlightCase{"v1InOrder", QuicVersion::v1, 1216, 2, {0, 1}},
                      FlightCase{"v1Reversed", QuicVersion::v1, 1216, 2, {1, 0}},
                      FlightCase{"v2InOrder", QuicVersion::v2, 1216, 2, {0, 1}},
                      FlightCase{"v2Reversed", QuicVersion::v2, 1216, 2, {1, 0}},
                      FlightCase{"v1ThreePacketsLastFirst", QuicVersion::v1, 1800, 3, {2, 0, 1}},
                      FlightCase{"v1ThreePacketsMiddleFirst", QuicVersion::v1, 1800, 3, {1, 2, 0}},
                      FlightCase{"v2ThreePackets", QuicVersion::v2, 1800, 3, {0, 2, 1}}),
    [](const ::testing::TestParamInfo<FlightCase>& c) { return std::string(c.param.name); });

TEST(QuicInitialReader, ClientHelloCutAtEveryOffsetIsWholeFromEitherPacketOrder) {
    const Bytes hello = browserClientHello("api.example.org");
    ASSERT_GT(hello.size(), 1800u);
    const Bytes dcid = connectionId(1);
    for (std::size_t cut = 1; cut < hello.size(); ++cut) {
        const Bytes first = initialDatagram(QuicVersion::v1, dcid, 0, cryptoOf(hello, 0, cut), 0);
        const Bytes second = initialDatagram(QuicVersion::v1, dcid, 1, cryptoOf(hello, cut, hello.size()), 0);
        for (bool reversed : {false, true}) {
            QuicInitialReader reader;
            const auto early = reader.feed(reversed ? second : first, start);
            const auto late = reader.feed(reversed ? first : second, start);
            ASSERT_EQ(statusName(early.status), "needMore") << "cut " << cut << (reversed ? " reversed" : "");
            ASSERT_EQ(statusName(late.status), "complete") << "cut " << cut << (reversed ? " reversed" : "");
            ASSERT_EQ(late.clientHello, hello) << "cut " << cut;
        }
    }
}

// Each packet is a list of byte ranges of the ClientHello, each sent as one CRYPTO frame.
using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

struct LayoutCase {
    const char* name;
    std::vector<Ranges> packets;
    /// The feed from which on the verdict is complete; every earlier one is needMore.
    std::size_t completesAt;
};

std::vector<LayoutCase> layoutCases(std::size_t n) {
    const std::size_t h = n / 2;
    return {
        {"one packet holds it all", {{{0, n}}}, 0},
        {"overlapping halves", {{{0, h + 100}}, {{h - 100, n}}}, 1},
        {"a packet repeated", {{{0, h}}, {{0, h}}, {{h, n}}}, 2},
        {"gap filled later", {{{0, 300}, {900, n}}, {{300, 900}}}, 1},
        {"gap filled by a wider frame", {{{0, 300}, {900, n}}, {{250, 950}}}, 1},
        {"first byte last", {{{1, n}}, {{0, 1}}}, 1},
        {"handshake header byte by byte", {{{4, n}}, {{2, 3}}, {{0, 1}, {3, 4}}, {{1, 2}}}, 3},
        {"every frame twice in its packet", {{{0, h}, {0, h}}, {{h, n}, {h, n}}}, 1},
        {"empty CRYPTO frames", {{{0, 0}, {0, h}, {n, n}}, {{h, n}}}, 1},
        {"a packet with no CRYPTO frame between", {{{0, h}}, {}, {{h, n}}}, 2},
        {"later packets after the whole", {{{0, n}}, {{0, h}}, {}}, 0},
    };
}

TEST(QuicInitialReader, OverlapsRepeatsAndGapsStillGiveTheClientHelloExactlyOnceWhole) {
    const Bytes hello = browserClientHello("files.example.com");
    const Bytes dcid = connectionId(2);
    for (const auto& c : layoutCases(hello.size())) {
        QuicInitialReader reader;
        for (std::size_t p = 0; p < c.packets.size(); ++p) {
            Bytes frames{0x01};
            for (const auto& [begin, end] : c.packets[p]) append(frames, cryptoOf(hello, begin, end));
            const auto verdict = reader.feed(initialDatagram(QuicVersion::v1, dcid, p, frames), start);
            ASSERT_EQ(statusName(verdict.status), p >= c.completesAt ? "complete" : "needMore") << c.name << ", packet " << p;
            if (verdict.status == Status::complete) {
                EXPECT_EQ(verdict.clientHello, hello) << c.name;
            }
        }
    }
}

// A client never sends other bytes for an offset it sent before (RFC 9000 2.2); if one did, the
// server might keep either version, so the reader cannot say which name the server will see.
TEST(QuicInitialReader, DifferentBytesForOneOffsetMakeTheConnectionUnreadable) {
    const Bytes hello = browserClientHello("twice.example");
    const Bytes dcid = connectionId(13);
    const std::size_t h = hello.size() / 2;
    Bytes altered = hello;
    altered[h + 5] ^= 0x20;
    QuicInitialReader reader;
    EXPECT_EQ(statusName(reader.feed(initialDatagram(QuicVersion::v1, dcid, 0, cryptoOf(hello, 0, h + 10)), start).status),
              "needMore");
    EXPECT_EQ(statusName(reader.feed(initialDatagram(QuicVersion::v1, dcid, 1, cryptoOf(altered, h, hello.size())), start).status),
              "unreadable");
    EXPECT_EQ(statusName(reader.feed(initialDatagram(QuicVersion::v1, dcid, 2, cryptoOf(hello, h, hello.size())), start).status),
              "unreadable");
}

// An ACK frame of every shape an Initial can carry (type 0x02, and 0x03 with ECN counts, with
// several ranges and multi-byte integers) is skipped to the frame after it.
TEST(QuicInitialReader, AckFramesAreSkippedToTheCryptoFrameAfterThem) {
    const Bytes hello = browserClientHello("example.org", 200);
    const Bytes acks[] = {
        fromHex("02 00 00 00 00"),
        fromHex("02 4abc 4010 02 01 00 00 05 40ff"),
        fromHex("03 80012345 00 01 00 03 04 01 02 4400"),
    };
    for (const auto& ack : acks) {
        Bytes frames = ack;
        append(frames, cryptoOf(hello, 0, hello.size()));
        QuicInitialReader reader;
        const auto verdict = reader.feed(initialDatagram(QuicVersion::v2, connectionId(3), 0, frames), start);
        ASSERT_EQ(statusName(verdict.status), "complete") << toHex(ack);
        EXPECT_EQ(serverNameOf(verdict.clientHello), "example.org");
    }
}

/// A long-header packet that is not an Initial, as it sits behind an Initial in a datagram.
Bytes otherLongHeaderPacket(std::uint8_t firstByte, QuicVersion version, const Bytes& dcid, std::size_t payload) {
    Bytes packet{firstByte};
    for (int shift = 24; shift >= 0; shift -= 8)
        packet.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(version) >> shift));
    packet.push_back(static_cast<std::uint8_t>(dcid.size()));
    append(packet, dcid);
    packet.push_back(0);
    appendQuicVarint(packet, payload);
    packet.insert(packet.end(), payload, 0x77);
    return packet;
}

TEST(QuicInitialReader, CoalescedPacketsAreWalkedAndOnlyInitialsRead) {
    const Bytes hello = browserClientHello("coalesced.example");
    const Bytes dcid = connectionId(4);
    const std::size_t h = hello.size() / 2;
    const Bytes first = initialDatagram(QuicVersion::v1, dcid, 0, cryptoOf(hello, 0, h), 0);
    const Bytes second = initialDatagram(QuicVersion::v1, dcid, 1, cryptoOf(hello, h, hello.size()), 0);
    const Bytes handshake = otherLongHeaderPacket(0xe1, QuicVersion::v1, dcid, 60);
    const Bytes zeroRTT = otherLongHeaderPacket(0xd1, QuicVersion::v1, dcid, 80);

    struct Case {
        const char* name;
        std::vector<Bytes> parts;
        Status expected;
    };
    const Case cases[] = {
        {"two Initials", {first, second}, Status::complete},
        {"Initial, 0-RTT, Initial", {first, zeroRTT, second}, Status::complete},
        {"Initial, Handshake", {first, handshake}, Status::needMore},
        {"Initial, trailing zero bytes", {first, Bytes(40, 0x00)}, Status::needMore},
        {"Initial, short-header packet", {first, Bytes{0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9}}, Status::needMore},
        {"Initial, cut-short Initial", {first, Bytes(second.begin(), second.begin() + 100)}, Status::needMore},
        {"0-RTT first", {zeroRTT, first, second}, Status::notInitial},
        {"Handshake first", {handshake, first}, Status::notInitial},
    };
    for (const auto& c : cases) {
        Bytes datagram;
        for (const auto& part : c.parts) append(datagram, part);
        QuicInitialReader reader;
        const auto verdict = reader.feed(datagram, start);
        EXPECT_EQ(statusName(verdict.status), statusName(c.expected)) << c.name;
        if (verdict.status == Status::complete) {
            EXPECT_EQ(verdict.clientHello, hello) << c.name;
        }
    }
}

struct RejectCase {
    const char* name;
    Bytes datagram;
    Status expected;
    /// A connection given up on stays known, so that its later packets are not held again.
    std::size_t remembered = 0;
};

std::vector<RejectCase> rejectCases() {
    const Bytes hello = browserClientHello("refused.example");
    const Bytes dcid = connectionId(5);
    const Bytes whole = cryptoOf(hello, 0, hello.size());
    const Bytes good = initialDatagram(QuicVersion::v1, dcid, 0, whole);
    auto withFrames = [&](Bytes frames, std::size_t padTo = datagramSize) {
        return initialDatagram(QuicVersion::v1, dcid, 0, std::move(frames), padTo);
    };
    auto retagged = [&](Bytes datagram, std::size_t at, std::uint8_t value) {
        datagram[at] = value;
        return datagram;
    };
    QuicClientInitial reserved;
    reserved.destinationConnectionId = dcid;
    reserved.reservedBits = 2;
    reserved.frames = whole;
    QuicClientInitial longConnectionId;
    longConnectionId.destinationConnectionId = Bytes(20, 0x42);
    longConnectionId.frames = whole;
    Bytes stream{0x08, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'};
    Bytes closing = whole;
    append(closing, fromHex("1c 0a 06 05 68656c6c6f"));
    Bytes notHello = whole;
    notHello[4] = 0x02; // after type, offset and a two-byte length: the handshake type, now ServerHello

    return {
        {"empty datagram", {}, Status::notInitial},
        {"short header", Bytes{0x41, 0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         Status::notInitial},
        {"version negotiation", fromHex("c0 00000000 08 8394c8f03e515708 00 00000001 6b3343cf"), Status::notInitial},
        {"draft-29 version", retagged(retagged(good, 1, 0xff), 4, 0x1d), Status::notInitial},
        {"v1 Handshake type", retagged(good, 0, static_cast<std::uint8_t>((good[0] & 0x0f) | 0xe0)), Status::notInitial},
        {"v1 packet with the v2 Initial type (0-RTT in v1)", retagged(good, 0, static_cast<std::uint8_t>((good[0] & 0x0f) | 0xd0)),
         Status::notInitial},
        {"v2 version with the v1 Initial type (Retry in v2)",
         retagged(initialDatagram(QuicVersion::v2, dcid, 0, whole), 0, 0xc0), Status::notInitial},
        {"long header cut inside the version", Bytes{0xc3, 0x00, 0x00}, Status::unreadable},
        {"cut inside the connection ID", Bytes(good.begin(), good.begin() + 10), Status::unreadable},
        {"cut one byte short", Bytes(good.begin(), good.end() - 1), Status::unreadable},
        {"fixed bit clear", retagged(good, 0, static_cast<std::uint8_t>(good[0] & 0xbf)), Status::unreadable},
        {"Destination Connection ID of 21 bytes", retagged(good, 5, 21), Status::unreadable},
        {"wrong tag", retagged(good, good.size() - 1, static_cast<std::uint8_t>(good.back() ^ 0x80)), Status::unreadable},
        {"reserved bits set", reserved.protect(), Status::unreadable},
        {"STREAM frame", withFrames(stream), Status::unreadable},
        {"frame type not minimally encoded", withFrames(fromHex("4006 00 01 01")), Status::unreadable},
        {"CRYPTO frame longer than the packet", withFrames(fromHex("06 00 4400 0102030405"), 0), Status::unreadable},
        {"ACK frame cut short", withFrames(fromHex("02 05"), 0), Status::unreadable},
        {"CONNECTION_CLOSE cut short", withFrames(fromHex("1c 0a 06 05 6865"), 0), Status::unreadable},
        {"CRYPTO frame reaching past 2^62", withFrames(fromHex("06 ffffffffffffffff 01 01"), 0), Status::unreadable},
        {"CONNECTION_CLOSE", withFrames(closing), Status::unreadable},
        {"not a ClientHello", withFrames(notHello), Status::unreadable, 1},
        {"a 20-byte Destination Connection ID is fine", longConnectionId.protect(), Status::complete},
    };
}

TEST(QuicInitialReader, DatagramsThatAreNoInitialOrCannotBeReadAreLetThroughAndLeaveNothingBehind) {
    for (const auto& c : rejectCases()) {
        QuicInitialReader reader;
        const auto verdict = reader.feed(c.datagram, start);
        EXPECT_EQ(statusName(verdict.status), statusName(c.expected)) << c.name;
        if (c.expected != Status::complete) {
            EXPECT_TRUE(verdict.clientHello.empty()) << c.name;
            EXPECT_EQ(reader.connections(), c.remembered) << c.name;
        }
    }
}

// Whatever single bit of a readable packet is flipped, and wherever the datagram is cut, the
// packet is let through and nothing is remembered.
TEST(QuicInitialReader, NoFlippedBitOrCutOfAPacketIsEverRead) {
    const Bytes hello = browserClientHello("flip.example", 100);
    const Bytes packet = initialDatagram(QuicVersion::v2, connectionId(6), 0, cryptoOf(hello, 0, hello.size()));
    QuicInitialReader reader;
    ASSERT_EQ(reader.feed(packet, start).status, Status::complete);
    for (std::size_t at = 0; at < packet.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes flipped = packet;
            flipped[at] ^= static_cast<std::uint8_t>(1 << bit);
            QuicInitialReader fresh;
            const auto status = fresh.feed(flipped, start).status;
            ASSERT_TRUE(status == Status::notInitial || status == Status::unreadable)
                << "byte " << at << " bit " << bit << ": " << statusName(status);
            ASSERT_EQ(fresh.connections(), 0u) << "byte " << at << " bit " << bit;
        }
    }
    for (std::size_t size = 0; size < packet.size(); ++size) {
        QuicInitialReader fresh;
        const auto status = fresh.feed(std::span<const std::uint8_t>(packet).first(size), start).status;
        ASSERT_TRUE(status == Status::notInitial || status == Status::unreadable) << "cut at " << size;
        ASSERT_EQ(fresh.connections(), 0u) << "cut at " << size;
    }
}

TEST(QuicInitialReader, ACompleteConnectionGivesTheSameAnswerToItsLaterPackets) {
    const Bytes hello = browserClientHello("again.example");
    const Bytes dcid = connectionId(8);
    const auto flight = browserFlight(QuicVersion::v1, dcid, hello, 2, 99);
    QuicInitialReader reader;
    ASSERT_EQ(reader.feed(flight[0], start).status, Status::needMore);
    ASSERT_EQ(reader.feed(flight[1], start + 1ms).status, Status::complete);
    // Retransmissions of either packet, and a PING-only probe, arrive later.
    for (const auto& later : {flight[0], flight[1], initialDatagram(QuicVersion::v1, dcid, 2, Bytes{0x01})}) {
        const auto verdict = reader.feed(later, start + 500ms);
        EXPECT_EQ(statusName(verdict.status), "complete");
        EXPECT_EQ(verdict.clientHello, hello);
        EXPECT_EQ(verdict.connectionId, dcid);
    }
    // Closing the connection makes the reader forget it.
    Bytes close = fromHex("1c 00 00 00");
    EXPECT_EQ(statusName(reader.feed(initialDatagram(QuicVersion::v1, dcid, 3, close), start + 600ms).status), "unreadable");
    EXPECT_EQ(reader.connections(), 0u);
    EXPECT_EQ(statusName(reader.feed(flight[1], start + 700ms).status), "needMore");
}

TEST(QuicInitialReader, TheSameConnectionIdUnderTheOtherVersionIsAnotherConnection) {
    const Bytes hello = browserClientHello("versions.example");
    const Bytes dcid = connectionId(9);
    const auto v1 = browserFlight(QuicVersion::v1, dcid, hello, 2, 5);
    const auto v2 = browserFlight(QuicVersion::v2, dcid, hello, 2, 5);
    QuicInitialReader reader;
    EXPECT_EQ(statusName(reader.feed(v1[0], start).status), "needMore");
    EXPECT_EQ(statusName(reader.feed(v2[1], start).status), "needMore");
    EXPECT_EQ(reader.connections(), 2u);
    EXPECT_EQ(statusName(reader.feed(v2[0], start).status), "complete");
    EXPECT_EQ(statusName(reader.feed(v1[1], start).status), "complete");
}

struct SizeCase {
    const char* name;
    std::size_t keyShareBytes;
    /// The limit, relative to the ClientHello's size.
    std::ptrdiff_t limitMinusSize;
    Status expected;
};

TEST(QuicInitialReader, AClientHelloLongerThanTheLimitIsGivenUpOn) {
    const SizeCase cases[] = {
        {"exactly the limit", 1216, 0, Status::complete},
        {"one byte over", 1216, -1, Status::unreadable},
        {"far over, announced by the first packet", 20000, -12000, Status::unreadable},
    };
    for (const auto& c : cases) {
        const Bytes hello = browserClientHello("big.example", c.keyShareBytes);
        QuicInitialReader::Limits limits;
        limits.maxClientHelloBytes = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(hello.size()) + c.limitMinusSize);
        QuicInitialReader reader(limits);
        const Bytes dcid = connectionId(10);
        const std::size_t piece = 1000;
        const std::size_t packets = (std::min(hello.size(), limits.maxClientHelloBytes) + piece - 1) / piece;
        Status last = Status::needMore;
        for (std::size_t p = 0; p < packets; ++p) {
            const std::size_t end = std::min(hello.size(), (p + 1) * piece);
            last = reader.feed(initialDatagram(QuicVersion::v1, dcid, p, cryptoOf(hello, p * piece, end)), start).status;
            if (c.expected == Status::unreadable && p == 0 && c.limitMinusSize < -1000) {
                EXPECT_EQ(statusName(last), "unreadable") << c.name << ": the length in the first packet says enough";
            }
        }
        EXPECT_EQ(statusName(last), statusName(c.expected)) << c.name;
        if (c.expected == Status::unreadable) {
            // The connection stays given up on: its packets keep passing without being held.
            EXPECT_EQ(reader.connections(), 1u) << c.name;
            EXPECT_EQ(statusName(reader.feed(initialDatagram(QuicVersion::v1, dcid, 50, Bytes{0x01}), start).status),
                      "unreadable") << c.name;
        }
    }
}

TEST(QuicInitialReader, CryptoDataPastTheLimitIsGivenUpOnBeforeTheClientHelloHeaderArrives) {
    QuicInitialReader reader;
    const Bytes data(100, 0xab);
    const auto verdict =
        reader.feed(initialDatagram(QuicVersion::v1, connectionId(11), 0, quicCryptoFrame(16384 - 50, data)), start);
    EXPECT_EQ(statusName(verdict.status), "unreadable");
    EXPECT_EQ(statusName(reader.feed(initialDatagram(QuicVersion::v1, connectionId(12), 0, quicCryptoFrame(16384 - 100, data)),
                                     start).status),
              "needMore");
}

TEST(QuicInitialReader, TheOldestConnectionIsForgottenWhenTooManyAreInFlight) {
    QuicInitialReader::Limits limits;
    limits.maxConnections = 2;
    QuicInitialReader reader(limits);
    const Bytes hello = browserClientHello("crowd.example");
    std::vector<std::vector<Bytes>> flights;
    for (std::uint8_t n = 0; n < 3; ++n) flights.push_back(browserFlight(QuicVersion::v1, connectionId(20 + n), hello, 2, n));

    for (std::size_t n = 0; n < 3; ++n) {
        EXPECT_EQ(statusName(reader.feed(flights[n][0], start + n * 1ms).status), "needMore") << n;
        EXPECT_LE(reader.connections(), 2u);
    }
    // The first connection was forgotten to make room for the third: its second packet starts over.
    EXPECT_EQ(statusName(reader.feed(flights[0][1], start + 3ms).status), "needMore");
    // That evicted the second; the third is still there.
    EXPECT_EQ(statusName(reader.feed(flights[2][1], start + 4ms).status), "complete");
    EXPECT_EQ(statusName(reader.feed(flights[1][1], start + 5ms).status), "needMore");
    EXPECT_EQ(reader.connections(), 2u);
}

TEST(QuicInitialReader, EntriesAreForgottenOnceTheyAreMaxAgeOld) {
    QuicInitialReader::Limits limits;
    limits.maxAge = 2s;
    const Bytes hello = browserClientHello("slow.example");
    const auto flight = browserFlight(QuicVersion::v2, connectionId(30), hello, 2, 3);
    {
        QuicInitialReader reader(limits);
        ASSERT_EQ(reader.feed(flight[0], start).status, Status::needMore);
        EXPECT_EQ(statusName(reader.feed(flight[1], start + 2s - 1ms).status), "complete");
    }
    {
        QuicInitialReader reader(limits);
        ASSERT_EQ(reader.feed(flight[0], start).status, Status::needMore);
        EXPECT_EQ(statusName(reader.feed(flight[1], start + 2s).status), "needMore");
    }
    {
        // Any datagram, even one that is no Initial, sweeps out what has grown too old.
        QuicInitialReader reader(limits);
        ASSERT_EQ(reader.feed(flight[0], start).status, Status::needMore);
        ASSERT_EQ(reader.connections(), 1u);
        EXPECT_EQ(reader.feed(Bytes{0x40, 0x00}, start + 1999ms).status, Status::notInitial);
        EXPECT_EQ(reader.connections(), 1u);
        EXPECT_EQ(reader.feed(Bytes{0x40, 0x00}, start + 2s).status, Status::notInitial);
        EXPECT_EQ(reader.connections(), 0u);
    }
}

} // namespace
