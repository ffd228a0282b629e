// Fuzzes QuicInitialReader two ways, chosen by the low bit of the first byte.
// Raw: the rest is one UDP datagram, as anything sent to port 443 could be. Wrong tags stop almost
// all of these at the AEAD, so the second way gets past it: the rest is the plaintext payload of
// client Initials protected with the real keys (the way tests/support builds them), split in two
// packets at a point the second byte picks, so the frame reader and the CRYPTO reassembly see the
// fuzzer's bytes. Flags in the first byte choose the version, the packet number length and whether
// the two packets belong to one connection. Properties: every verdict is well formed (a complete
// ClientHello is one handshake message of type 1 within the byte limit, other verdicts carry
// nothing); a packet we protected is never "not an Initial"; feeding the last datagram again gives
// the same verdict; and one connection's packets fed in either order never complete with two
// different ClientHellos.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "VerdaquinCore/Capture/QuicInitialReader.hpp"
#include "fuzz/FuzzCheck.hpp"
#include "fuzz/FuzzTargets.hpp"
#include "tests/support/QuicClientInitial.hpp"

using namespace verdaquin;
using Reader = QuicInitialReader;

namespace {

constexpr std::size_t byteLimit = 4096;

Reader makeReader() {
    Reader::Limits limits;
    limits.maxConnections = 1;
    limits.maxClientHelloBytes = byteLimit;
    return Reader(limits);
}

void checkWellFormed(const Reader::Verdict& verdict) {
    if (verdict.status == Reader::Status::complete) {
        const auto& hello = verdict.clientHello;
        FUZZ_CHECK(hello.size() >= 4 && hello.size() <= byteLimit);
        FUZZ_CHECK(hello[0] == 0x01);
        FUZZ_CHECK((std::size_t{hello[1]} << 16 | std::size_t{hello[2]} << 8 | hello[3]) + 4 == hello.size());
    } else {
        FUZZ_CHECK(verdict.clientHello.empty());
    }
    if (verdict.status == Reader::Status::complete || verdict.status == Reader::Status::needMore) {
        FUZZ_CHECK(verdict.connectionId.size() <= 20);
    } else {
        FUZZ_CHECK(verdict.connectionId.empty());
    }
}

Reader::Verdict feedChecked(Reader& reader, std::span<const std::uint8_t> datagram) {
    const Reader::TimePoint now{};
    auto verdict = reader.feed(datagram, now);
    checkWellFormed(verdict);
    return verdict;
}

void againGivesTheSame(Reader& reader, std::span<const std::uint8_t> datagram, const Reader::Verdict& before) {
    const auto again = feedChecked(reader, datagram);
    FUZZ_CHECK(again.status == before.status);
    FUZZ_CHECK(again.clientHello == before.clientHello);
}

test::Bytes protect(QuicVersion version, std::uint8_t connection, std::uint64_t packetNumber, std::size_t numberLength,
                    std::span<const std::uint8_t> frames) {
    test::QuicClientInitial initial;
    initial.version = version;
    initial.destinationConnectionId = test::Bytes{0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, connection};
    initial.packetNumber = packetNumber;
    initial.packetNumberLength = numberLength;
    initial.frames.assign(frames.begin(), frames.end());
    // Header protection samples 16 bytes from 4 after the packet number's start.
    if (initial.frames.size() + numberLength < 4) initial.frames.resize(4 - numberLength, 0x00);
    return initial.protect();
}

void fuzzProtected(std::uint8_t flags, std::uint8_t splitByte, std::span<const std::uint8_t> payload) {
    const QuicVersion version = (flags & 0x02) ? QuicVersion::v2 : QuicVersion::v1;
    const std::size_t numberLength = ((flags >> 2) & 0x03) + 1;
    const bool oneConnection = (flags & 0x10) == 0;
    payload = payload.first(std::min<std::size_t>(payload.size(), 12000));
    const std::size_t split = payload.size() * splitByte / 256;
    const auto first = protect(version, 1, 0, numberLength, payload.first(split));
    const auto second = protect(version, oneConnection ? 1 : 2, 1, numberLength, payload.subspan(split));

    Reader forward = makeReader();
    const auto forwardFirst = feedChecked(forward, first);
    const auto forwardLast = feedChecked(forward, second);
    Reader backward = makeReader();
    const auto backwardFirst = feedChecked(backward, second);
    const auto backwardLast = feedChecked(backward, first);
    for (const auto* verdict : {&forwardFirst, &forwardLast, &backwardFirst, &backwardLast})
        FUZZ_CHECK(verdict->status != Reader::Status::notInitial);
    if (oneConnection && forwardLast.status == Reader::Status::complete &&
        backwardLast.status == Reader::Status::complete)
        FUZZ_CHECK(forwardLast.clientHello == backwardLast.clientHello);
    againGivesTheSame(forward, second, forwardLast);
    againGivesTheSame(backward, first, backwardLast);
}

} // namespace

int verdaquin::fuzz::quicInitial(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::span<const std::uint8_t> rest(data + 2, size - 2);
    if ((data[0] & 0x01) == 0) {
        const std::span<const std::uint8_t> datagram(data + 1, size - 1);
        Reader reader = makeReader();
        const auto verdict = feedChecked(reader, datagram);
        againGivesTheSame(reader, datagram, verdict);
        return 0;
    }
    fuzzProtected(data[0], data[1], rest);
    return 0;
}
