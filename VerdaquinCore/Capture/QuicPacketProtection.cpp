#include "VerdaquinCore/Capture/QuicPacketProtection.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace verdaquin {

namespace {

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

CipherContext newCipherContext() {
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context) throw std::runtime_error("EVP_CIPHER_CTX_new failed");
    return context;
}

// AES-128-GCM decryption of `ciphertext` with `tag`; nothing when the tag does not verify.
std::optional<std::vector<std::uint8_t>> openPayload(const QuicInitialKeys& keys, const std::array<std::uint8_t, 12>& nonce,
                                                     std::span<const std::uint8_t> associatedData,
                                              std::span<const std::uint8_t> ciphertext,
                                              std::span<const std::uint8_t, quicTagSize> tag) {
    const auto context = newCipherContext();
    // One spare byte: OpenSSL wants somewhere to write even when there is nothing to decrypt.
    std::vector<std::uint8_t> plaintext(ciphertext.size() + 1);
    std::array<std::uint8_t, quicTagSize> expectedTag{};
    std::copy(tag.begin(), tag.end(), expectedTag.begin());
    int length = 0;
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_128_gcm(), nullptr, keys.key.data(), nonce.data()) != 1 ||
        EVP_DecryptUpdate(context.get(), nullptr, &length, associatedData.data(), static_cast<int>(associatedData.size())) != 1 ||
        EVP_DecryptUpdate(context.get(), plaintext.data(), &length, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, quicTagSize, expectedTag.data()) != 1)
        return std::nullopt;
    int finalLength = 0;
    if (EVP_DecryptFinal_ex(context.get(), plaintext.data() + length, &finalLength) != 1) return std::nullopt;
    plaintext.resize(static_cast<std::size_t>(length + finalLength));
    return plaintext;
}

} // namespace

std::array<std::uint8_t, 5> quicHeaderProtectionMask(const std::array<std::uint8_t, 16>& headerProtectionKey,
                                                     std::span<const std::uint8_t, quicSampleSize> sample) {
    const auto context = newCipherContext();
    std::array<std::uint8_t, quicSampleSize> block{};
    int length = 0;
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_128_ecb(), nullptr, headerProtectionKey.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
        EVP_EncryptUpdate(context.get(), block.data(), &length, sample.data(), static_cast<int>(sample.size())) != 1 ||
        length != static_cast<int>(block.size()))
        throw std::runtime_error("AES-128-ECB failed");
    return {block[0], block[1], block[2], block[3], block[4]};
}

std::uint64_t decodeQuicPacketNumber(std::optional<std::uint64_t> largest, std::uint64_t truncated, unsigned bits) {
    constexpr std::uint64_t limit = std::uint64_t{1} << 62;
    const std::uint64_t expected = largest ? *largest + 1 : 0;
    const std::uint64_t window = std::uint64_t{1} << bits;
    const std::uint64_t halfWindow = window / 2;
    const std::uint64_t candidate = (expected & ~(window - 1)) | truncated;
    // Written without subtractions that could go below zero: candidate <= expected - halfWindow
    // and candidate > expected + halfWindow in RFC 9000 A.3.
    if (candidate + halfWindow <= expected && candidate < limit - window) return candidate + window;
    if (candidate > expected + halfWindow && candidate >= window) return candidate - window;
    return candidate;
}

std::optional<QuicUnprotectedPacket> unprotectQuicPacket(std::span<const std::uint8_t> packet,
                                                         std::size_t packetNumberOffset, const QuicInitialKeys& keys,
                                                         std::optional<std::uint64_t> largestPacketNumber) {
    // The sample is taken as if the packet number were 4 bytes long, whatever its real length.
    const std::size_t sampleOffset = packetNumberOffset + 4;
    if (packetNumberOffset == 0 || packet.size() < sampleOffset + quicSampleSize) return std::nullopt;
    const auto mask = quicHeaderProtectionMask(keys.headerProtection, packet.subspan(sampleOffset).first<quicSampleSize>());

    std::vector<std::uint8_t> header(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(packetNumberOffset));
    header[0] ^= mask[0] & 0x0f;
    const std::size_t numberLength = (header[0] & 0x03) + 1u;
    std::uint64_t truncated = 0;
    for (std::size_t i = 0; i < numberLength; ++i) {
        const auto byte = static_cast<std::uint8_t>(packet[packetNumberOffset + i] ^ mask[1 + i]);
        header.push_back(byte);
        truncated = (truncated << 8) | byte;
    }
    const std::size_t payloadOffset = packetNumberOffset + numberLength;
    // A 1- to 3-byte packet number leaves the sample's end further in: there is room for the tag.
    const std::size_t ciphertextSize = packet.size() - payloadOffset - quicTagSize;

    QuicUnprotectedPacket opened;
    opened.packetNumber = decodeQuicPacketNumber(largestPacketNumber, truncated, static_cast<unsigned>(numberLength * 8));
    std::array<std::uint8_t, 12> nonce = keys.iv;
    for (std::size_t i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(opened.packetNumber >> (8 * i));
    auto frames = openPayload(keys, nonce, header, packet.subspan(payloadOffset, ciphertextSize),
                       packet.subspan(payloadOffset + ciphertextSize).first<quicTagSize>());
    // The reserved bits are only checked once the packet is known to be genuine (RFC 9000 17.2).
    if (!frames || (header[0] & 0x0c) != 0) return std::nullopt;
    opened.frames = std::move(*frames);
    return opened;
}

} // namespace verdaquin
