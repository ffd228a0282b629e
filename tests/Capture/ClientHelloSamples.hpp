#pragma once
// ClientHellos for the QUIC reader's tests: one built like a current browser's (a post-quantum
// key share makes it about 1,900 bytes, more than one Initial packet holds), and a minimal
// server-name reader that checks what the reader hands back is the message that went in.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/QuicClientInitial.hpp"

namespace verdaquin::test {

inline void appendU16(Bytes& out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

inline void appendExtension(Bytes& out, std::uint16_t type, const Bytes& body) {
    appendU16(out, type);
    appendU16(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
}

/// A TLS 1.3 ClientHello handshake message naming `host`, with an X25519MLKEM768 and an X25519
/// key share, ALPN "h3", QUIC transport parameters and a GREASE ECH extension, as a current
/// browser sends it; `keyShareBytes` sets the size of the post-quantum share (1,216 in
/// browsers), and so the size of the whole message.
inline Bytes browserClientHello(const std::string& host, std::size_t keyShareBytes = 1216) {
    Bytes body{0x03, 0x03};
    for (int i = 0; i < 32; ++i) body.push_back(static_cast<std::uint8_t>(0xa0 + i)); // random
    body.push_back(0);                                                                 // no session id in QUIC
    appendU16(body, 6);
    for (std::uint8_t suite : {0x01, 0x02, 0x03}) {
        body.push_back(0x13);
        body.push_back(suite);
    }
    body.push_back(1);
    body.push_back(0); // compression: null

    Bytes extensions;
    Bytes serverName;
    appendU16(serverName, host.size() + 3);
    serverName.push_back(0); // host_name
    appendU16(serverName, host.size());
    serverName.insert(serverName.end(), host.begin(), host.end());
    appendExtension(extensions, 0x0000, serverName);
    appendExtension(extensions, 0x002b, Bytes{0x02, 0x03, 0x04});           // supported_versions: TLS 1.3
    appendExtension(extensions, 0x0010, Bytes{0x00, 0x03, 0x02, 'h', '3'}); // ALPN
    Bytes keyShare;
    appendU16(keyShare, 4 + keyShareBytes + 4 + 32);
    appendU16(keyShare, 0x11ec);
    appendU16(keyShare, keyShareBytes);
    for (std::size_t i = 0; i < keyShareBytes; ++i) keyShare.push_back(static_cast<std::uint8_t>(i * 7));
    appendU16(keyShare, 0x001d);
    appendU16(keyShare, 32);
    for (int i = 0; i < 32; ++i) keyShare.push_back(static_cast<std::uint8_t>(0x55 ^ i));
    appendExtension(extensions, 0x0033, keyShare);
    appendExtension(extensions, 0x0039, Bytes{0x01, 0x04, 0x80, 0x00, 0x75, 0x30, 0x04, 0x04, 0x80, 0xf0, 0x00, 0x00});
    appendExtension(extensions, 0x000a, Bytes{0x00, 0x08, 0x11, 0xec, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x18});
    appendExtension(extensions, 0x000d, Bytes{0x00, 0x10, 0x04, 0x03, 0x08, 0x04, 0x04, 0x01, 0x05, 0x03,
                                               0x08, 0x05, 0x05, 0x01, 0x08, 0x06, 0x06, 0x01});
    appendExtension(extensions, 0x002d, Bytes{0x01, 0x01});
    appendExtension(extensions, 0x001b, Bytes{0x02, 0x00, 0x02});
    // A GREASE encrypted_client_hello, as browsers send when the server offers no ECH config.
    Bytes echGrease{0x00, 0x00, 0x01, 0x00, 0x01, 0x7a, 0x00, 0x20};
    for (int i = 0; i < 32; ++i) echGrease.push_back(static_cast<std::uint8_t>(0x10 + i));
    appendU16(echGrease, 464);
    for (int i = 0; i < 464; ++i) echGrease.push_back(static_cast<std::uint8_t>(i * 13));
    appendExtension(extensions, 0xfe0d, echGrease);
    appendU16(body, extensions.size());
    body.insert(body.end(), extensions.begin(), extensions.end());

    Bytes message{0x01, static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
                  static_cast<std::uint8_t>(body.size())};
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

/// The host_name of the server_name extension of a ClientHello handshake message, read the
/// plain way; nothing when the message is malformed or names no host.
inline std::optional<std::string> serverNameOf(const Bytes& message) {
    std::size_t at = 0;
    auto need = [&](std::size_t n) { return at + n <= message.size(); };
    auto u8 = [&]() { return message[at++]; };
    auto u16 = [&]() {
        const std::size_t value = std::size_t{message[at]} << 8 | message[at + 1];
        at += 2;
        return value;
    };
    if (!need(4) || message[0] != 0x01) return std::nullopt;
    const std::size_t declared = std::size_t{message[1]} << 16 | std::size_t{message[2]} << 8 | message[3];
    if (declared + 4 != message.size()) return std::nullopt;
    at = 4 + 2 + 32;
    if (!need(1)) return std::nullopt;
    at += 1 + message[at]; // session id
    if (!need(2)) return std::nullopt;
    at += u16(); // cipher suites
    if (!need(1)) return std::nullopt;
    at += 1 + message[at]; // compression methods
    if (!need(2)) return std::nullopt;
    const std::size_t extensionsSize = u16();
    const std::size_t extensionsEnd = at + extensionsSize;
    if (extensionsEnd > message.size()) return std::nullopt;
    while (at + 4 <= extensionsEnd) {
        const std::size_t type = u16();
        const std::size_t length = u16();
        if (at + length > extensionsEnd) return std::nullopt;
        if (type == 0 && length >= 5) {
            at += 2;
            if (u8() != 0) return std::nullopt;
            const std::size_t nameLength = u16();
            if (at + nameLength > extensionsEnd) return std::nullopt;
            return std::string(message.begin() + static_cast<std::ptrdiff_t>(at),
                               message.begin() + static_cast<std::ptrdiff_t>(at + nameLength));
        }
        at += length;
    }
    return std::nullopt;
}

} // namespace verdaquin::test
