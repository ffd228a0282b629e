#include "VerdaquinCore/Capture/QuicInitialFrames.hpp"

#include "VerdaquinCore/Capture/QuicByteReader.hpp"

namespace verdaquin {

namespace {

constexpr std::uint8_t paddingFrame = 0x00;
constexpr std::uint8_t pingFrame = 0x01;
constexpr std::uint8_t ackFrame = 0x02;
constexpr std::uint8_t ackWithECNFrame = 0x03;
constexpr std::uint8_t cryptoFrame = 0x06;
constexpr std::uint8_t connectionCloseFrame = 0x1c;

constexpr std::uint64_t maxStreamOffset = (std::uint64_t{1} << 62) - 1;

bool skipVarints(QuicByteReader& in, int count) {
    for (int i = 0; i < count; ++i)
        if (!in.varint()) return false;
    return true;
}

// Largest Acknowledged, ACK Delay, ACK Range Count, First ACK Range, the ranges (Gap and Length
// each), then three ECN counts for type 0x03 (RFC 9000 19.3). The range count comes from the
// wire: every range takes at least two bytes, so the loop ends with the payload.
bool skipAck(QuicByteReader& in, bool withECN) {
    if (!skipVarints(in, 2)) return false;
    const auto ranges = in.varint();
    if (!ranges || !in.varint()) return false;
    for (std::uint64_t i = 0; i < *ranges; ++i)
        if (!skipVarints(in, 2)) return false;
    return !withECN || skipVarints(in, 3);
}

// Error Code, Frame Type, Reason Phrase Length and the phrase (RFC 9000 19.19; 0x1d, the
// application's close, is not allowed in an Initial).
bool skipConnectionClose(QuicByteReader& in) {
    if (!skipVarints(in, 2)) return false;
    const auto reasonSize = in.varint();
    return reasonSize && in.bytes(*reasonSize);
}

bool readCrypto(QuicByteReader& in, std::vector<QuicInitialFrames::Crypto>& crypto) {
    const auto offset = in.varint();
    const auto size = offset ? in.varint() : std::nullopt;
    const auto data = size ? in.bytes(*size) : std::nullopt;
    if (!data || *offset + *size > maxStreamOffset) return false;
    crypto.push_back({*offset, *data});
    return true;
}

} // namespace

std::optional<QuicInitialFrames> QuicInitialFrames::read(std::span<const std::uint8_t> payload) {
    if (payload.empty()) return std::nullopt;
    QuicInitialFrames frames;
    QuicByteReader in(payload);
    while (!in.atEnd()) {
        // Every frame type allowed here is below 0x40, so it takes one byte; a longer encoding of
        // any type is either another frame or one not written in its shortest form, which the
        // sender must not do (RFC 9000 12.4).
        const std::uint8_t type = *in.byte();
        bool ok = true;
        switch (type) {
        case paddingFrame:
        case pingFrame:
            break;
        case ackFrame:
        case ackWithECNFrame:
            ok = skipAck(in, type == ackWithECNFrame);
            break;
        case cryptoFrame:
            ok = readCrypto(in, frames.crypto);
            break;
        case connectionCloseFrame:
            ok = skipConnectionClose(in);
            frames.connectionClose = true;
            break;
        default:
            ok = false;
        }
        if (!ok) return std::nullopt;
    }
    return frames;
}

} // namespace verdaquin
