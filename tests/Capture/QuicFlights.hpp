#pragma once
// Client Initial datagrams for the QUIC tests, built the way browsers send them: one Initial
// padded to a 1,250-byte datagram, and a whole first flight whose ClientHello is cut into CRYPTO
// frames shuffled over several packets with PING and PADDING between.

#include <algorithm>
#include <random>
#include <span>
#include <vector>

#include "tests/support/QuicClientInitial.hpp"

namespace verdaquin::test {

constexpr std::size_t datagramSize = 1250;

/// One client Initial carrying `frames`, padded with PADDING frames to a 1,250-byte datagram when
/// the frames leave room.
inline Bytes initialDatagram(QuicVersion version, const Bytes& dcid, std::uint64_t packetNumber, Bytes frames,
                             std::size_t padTo = datagramSize) {
    QuicClientInitial initial;
    initial.version = version;
    initial.destinationConnectionId = dcid;
    initial.sourceConnectionId = Bytes{0xc1, 0xc2, 0xc3, 0xc4};
    initial.packetNumber = packetNumber;
    initial.packetNumberLength = 2;
    const std::size_t overhead = 1 + 4 + 1 + dcid.size() + 1 + 4 + 1 + 2 + 2 + 16;
    if (overhead + frames.size() < padTo) frames.resize(padTo - overhead, 0x00);
    initial.frames = std::move(frames);
    return initial.protect();
}

inline void append(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}

inline Bytes cryptoOf(const Bytes& hello, std::size_t begin, std::size_t end) {
    return quicCryptoFrame(begin, std::span<const std::uint8_t>(hello).subspan(begin, end - begin));
}

/// A browser's first flight: `hello` cut into 20 pieces at random places, the pieces shuffled and
/// dealt over `packets` packets (each to the packet holding the least so far, so that all fit
/// in 1,250 bytes), with PINGs and runs of PADDING between the CRYPTO frames.
inline std::vector<Bytes> browserFlight(QuicVersion version, const Bytes& dcid, const Bytes& hello,
                                        std::size_t packets, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::size_t> cuts{0, hello.size()};
    while (cuts.size() < 21) {
        const std::size_t cut = std::uniform_int_distribution<std::size_t>(1, hello.size() - 1)(random);
        if (std::find(cuts.begin(), cuts.end(), cut) == cuts.end()) cuts.push_back(cut);
    }
    std::sort(cuts.begin(), cuts.end());
    std::vector<std::size_t> pieces(20);
    for (std::size_t i = 0; i < pieces.size(); ++i)
        pieces[i] = i;
    std::shuffle(pieces.begin(), pieces.end(), random);

    std::vector<Bytes> frames(packets);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        Bytes& into = *std::min_element(frames.begin(), frames.end(),
                                        [](const Bytes& a, const Bytes& b) { return a.size() < b.size(); });
        if (random() % 3 == 0) into.push_back(0x01); // PING
        into.insert(into.end(), random() % 6, 0x00); // PADDING
        append(into, cryptoOf(hello, cuts[pieces[i]], cuts[pieces[i] + 1]));
    }
    std::vector<Bytes> datagrams;
    for (std::size_t p = 0; p < packets; ++p)
        datagrams.push_back(initialDatagram(version, dcid, p, frames[p]));
    return datagrams;
}

} // namespace verdaquin::test
