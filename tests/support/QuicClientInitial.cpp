#include "tests/support/QuicClientInitial.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>

#include "VerdaquinCore/Capture/QuicInitialKeys.hpp"
#include "VerdaquinCore/Capture/QuicPacketProtection.hpp"

namespace verdaquin::test {

namespace {

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// AES-128-GCM, written independently of the reader's decryption so that a fault on one side
// shows up as a tag failure instead of cancelling out.
Bytes seal(const QuicInitialKeys& keys, std::uint64_t packetNumber, std::span<const std::uint8_t> header,
           std::span<const std::uint8_t> plaintext) {
    std::array<std::uint8_t, 12> nonce = keys.iv;
    for (std::size_t i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(packetNumber >> (8 * i));
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
    Bytes sealed(plaintext.size() + quicTagSize + 1);
    int length = 0;
    int total = 0;
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_128_gcm(), nullptr, keys.key.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(context.get(), nullptr, &length, header.data(), static_cast<int>(header.size())) != 1 ||
        EVP_EncryptUpdate(context.get(), sealed.data(), &length, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
        throw std::runtime_error("AES-GCM encryption failed");
    total = length;
    if (EVP_EncryptFinal_ex(context.get(), sealed.data() + total, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, quicTagSize, sealed.data() + total + length) != 1)
        throw std::runtime_error("AES-GCM tag failed");
    sealed.resize(static_cast<std::size_t>(total + length) + quicTagSize);
    return sealed;
}

} // namespace

void appendQuicVarint(Bytes& out, std::uint64_t value) {
    std::size_t size = 8;
    std::uint8_t prefix = 0xc0;
    if (value < 0x40) {
        size = 1;
        prefix = 0x00;
    } else if (value < 0x4000) {
        size = 2;
        prefix = 0x40;
    } else if (value < 0x40000000) {
        size = 4;
        prefix = 0x80;
    }
    for (std::size_t i = size; i-- > 0;) {
        std::uint8_t byte = static_cast<std::uint8_t>(value >> (8 * i));
        if (i == size - 1) byte |= prefix;
        out.push_back(byte);
    }
}

Bytes quicCryptoFrame(std::uint64_t offset, std::span<const std::uint8_t> data) {
    Bytes frame{0x06};
    appendQuicVarint(frame, offset);
    appendQuicVarint(frame, data.size());
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

Bytes QuicClientInitial::protect() const {
    const auto keys = QuicInitialKeys::forClient(version, destinationConnectionId);
    const std::uint8_t typeBits = version == QuicVersion::v2 ? 0x10 : 0x00;
    Bytes packet{static_cast<std::uint8_t>(0xc0 | typeBits | (reservedBits & 0x03) << 2 | (packetNumberLength - 1))};
    for (int shift = 24; shift >= 0; shift -= 8)
        packet.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(version) >> shift));
    packet.push_back(static_cast<std::uint8_t>(destinationConnectionId.size()));
    packet.insert(packet.end(), destinationConnectionId.begin(), destinationConnectionId.end());
    packet.push_back(static_cast<std::uint8_t>(sourceConnectionId.size()));
    packet.insert(packet.end(), sourceConnectionId.begin(), sourceConnectionId.end());
    appendQuicVarint(packet, token.size());
    packet.insert(packet.end(), token.begin(), token.end());
    // The Length field always takes two bytes here, as most clients write it.
    const std::size_t length = packetNumberLength + frames.size() + quicTagSize;
    packet.push_back(static_cast<std::uint8_t>(0x40 | (length >> 8)));
    packet.push_back(static_cast<std::uint8_t>(length));
    const std::size_t packetNumberOffset = packet.size();
    for (std::size_t i = packetNumberLength; i-- > 0;) packet.push_back(static_cast<std::uint8_t>(packetNumber >> (8 * i)));

    const Bytes sealed = seal(keys, packetNumber, packet, frames);
    packet.insert(packet.end(), sealed.begin(), sealed.end());
    if (packet.size() < packetNumberOffset + 4 + quicSampleSize) throw std::invalid_argument("packet too short to sample");
    const auto mask = quicHeaderProtectionMask(
        keys.headerProtection, std::span<const std::uint8_t, quicSampleSize>(packet.data() + packetNumberOffset + 4, quicSampleSize));
    packet[0] ^= mask[0] & 0x0f;
    for (std::size_t i = 0; i < packetNumberLength; ++i) packet[packetNumberOffset + i] ^= mask[1 + i];
    return packet;
}

Bytes fromHex(std::string_view hex) {
    Bytes bytes;
    int high = -1;
    for (char c : hex) {
        int value = -1;
        if (c >= '0' && c <= '9') value = c - '0';
        else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
        else continue;
        if (high < 0) {
            high = value;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | value));
            high = -1;
        }
    }
    return bytes;
}

std::string toHex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (auto b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 0x0f];
    }
    return hex;
}

} // namespace verdaquin::test
