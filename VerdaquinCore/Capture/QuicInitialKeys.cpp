#include "VerdaquinCore/Capture/QuicInitialKeys.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace verdaquin {

namespace {

using Secret = std::array<std::uint8_t, 32>;

constexpr std::array<std::uint8_t, 20> v1Salt = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                                 0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<std::uint8_t, 20> v2Salt = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                                                 0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};

Secret hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    Secret out{};
    unsigned int size = 0;
    // An empty key or message is legal (a Destination Connection ID can be empty after a
    // Retry), but OpenSSL wants non-null pointers.
    static const std::uint8_t nothing = 0;
    if (HMAC(EVP_sha256(), key.empty() ? &nothing : key.data(), static_cast<int>(key.size()),
             data.empty() ? &nothing : data.data(), data.size(), out.data(), &size) == nullptr ||
        size != out.size())
        throw std::runtime_error("HMAC-SHA256 failed");
    return out;
}

// HKDF-Expand-Label of TLS 1.3 (RFC 8446 7.1) with an empty context. Every output here fits in
// one SHA-256 block, so HKDF-Expand is a single HMAC over the label and the counter 1.
template <std::size_t size>
std::array<std::uint8_t, size> expandLabel(const Secret& secret, std::string_view label) {
    static_assert(size <= 32);
    constexpr std::string_view prefix = "tls13 ";
    std::array<std::uint8_t, 64> info{};
    std::size_t used = 0;
    auto put = [&](std::uint8_t byte) { info.at(used++) = byte; };
    put(0);
    put(static_cast<std::uint8_t>(size));
    put(static_cast<std::uint8_t>(prefix.size() + label.size()));
    for (char c : prefix) put(static_cast<std::uint8_t>(c));
    for (char c : label) put(static_cast<std::uint8_t>(c));
    put(0); // context
    put(1); // HKDF-Expand's block counter
    const Secret block = hmacSha256(secret, std::span<const std::uint8_t>(info).first(used));
    std::array<std::uint8_t, size> out{};
    std::copy_n(block.begin(), size, out.begin());
    return out;
}

} // namespace

QuicInitialKeys QuicInitialKeys::forClient(QuicVersion version, std::span<const std::uint8_t> destinationConnectionId) {
    const bool v2 = version == QuicVersion::v2;
    const Secret initialSecret = hmacSha256(v2 ? v2Salt : v1Salt, destinationConnectionId); // HKDF-Extract
    const Secret clientSecret = expandLabel<32>(initialSecret, "client in");
    QuicInitialKeys keys;
    keys.key = expandLabel<16>(clientSecret, v2 ? "quicv2 key" : "quic key");
    keys.iv = expandLabel<12>(clientSecret, v2 ? "quicv2 iv" : "quic iv");
    keys.headerProtection = expandLabel<16>(clientSecret, v2 ? "quicv2 hp" : "quic hp");
    return keys;
}

} // namespace verdaquin
