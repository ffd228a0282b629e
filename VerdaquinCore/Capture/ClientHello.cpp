#include "VerdaquinCore/Capture/ClientHello.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace verdaquin {

namespace {

using Status = ClientHello::Status;

constexpr std::size_t kServerNameExtension = 0;
constexpr std::size_t kALPNExtension = 16;

std::uint8_t byteAt(std::string_view b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }
std::size_t u16At(std::string_view b, std::size_t i) { return (std::size_t{byteAt(b, i)} << 8) | byteAt(b, i + 1); }
std::size_t u24At(std::string_view b, std::size_t i) {
    return (std::size_t{byteAt(b, i)} << 16) | (std::size_t{byteAt(b, i + 1)} << 8) | byteAt(b, i + 2);
}

ClientHello none() { return {Status::noServerName, {}, {}}; }

bool isHostNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The host name of the server-name extension's data in [begin, end) of `b`, when usable.
std::optional<std::string> readServerNameExtension(std::string_view b, std::size_t begin, std::size_t end) {
    if (begin + 2 > end) return std::nullopt;
    const std::size_t listEnd = std::min(end, begin + 2 + u16At(b, begin));
    std::size_t pos = begin + 2;
    while (pos < listEnd) {
        if (pos + 3 > listEnd) return std::nullopt;
        const std::uint8_t type = byteAt(b, pos);
        const std::size_t length = u16At(b, pos + 1);
        pos += 3;
        if (pos + length > listEnd) return std::nullopt;
        if (type == 0) {
            const std::string_view name = b.substr(pos, length);
            // ASCII only, so valid UTF-8 as well.
            if (name.empty() || !std::all_of(name.begin(), name.end(), isHostNameByte)) return std::nullopt;
            return std::string(name);
        }
        pos += length;
    }
    return std::nullopt;
}

// The protocol names of the ALPN extension's data in [begin, end) of `b` (RFC 7301, 3.1): a
// list length that fills the extension exactly, then names of 1 to 255 bytes that fill the list
// exactly. Anything else yields none.
std::vector<std::string> readALPNExtension(std::string_view b, std::size_t begin, std::size_t end) {
    if (begin + 2 > end || begin + 2 + u16At(b, begin) != end) return {};
    std::vector<std::string> protocols;
    for (std::size_t pos = begin + 2; pos < end;) {
        const std::size_t length = byteAt(b, pos);
        ++pos;
        if (length == 0 || pos + length > end) return {};
        protocols.emplace_back(b.substr(pos, length));
        pos += length;
    }
    return protocols;
}

} // namespace

ClientHello ClientHello::read(std::string_view b) {
    if (b.size() < 5) return {Status::needMore, {}, {}};
    if (byteAt(b, 0) != 22) return none();
    const std::size_t recordLength = u16At(b, 3);
    if (b.size() < recordLength + 5) return {Status::needMore, {}, {}};

    if (recordLength <= 3 || byteAt(b, 5) != 1) return none();
    const std::size_t end = std::min(u24At(b, 6) + 9, recordLength + 5);

    // Version (2) and random (32) lie before the session identifier's length at 43.
    if (end <= 43) return none();
    std::size_t pos = 44 + byteAt(b, 43);
    if (pos + 2 > end) return none();
    pos += 2 + u16At(b, pos); // cipher suites
    if (pos + 1 > end) return none();
    pos += 1 + byteAt(b, pos); // compression methods
    if (pos + 2 > end) return none();
    const std::size_t extensionsEnd = pos + 2 + u16At(b, pos);
    pos += 2;

    ClientHello hello = none();
    bool serverNameSeen = false;
    bool protocolsSeen = false;
    const std::size_t bound = std::min(end, extensionsEnd);
    while (pos + 4 <= bound) {
        const std::size_t type = u16At(b, pos);
        const std::size_t length = u16At(b, pos + 2);
        pos += 4;
        if (pos + length > bound) break;
        // Only the first of each counts (a TLS server refuses a hello that repeats one).
        if (type == kServerNameExtension && !serverNameSeen) {
            serverNameSeen = true;
            if (auto name = readServerNameExtension(b, pos, pos + length)) {
                hello.status = Status::serverName;
                hello.serverName = std::move(*name);
            }
        } else if (type == kALPNExtension && !protocolsSeen) {
            protocolsSeen = true;
            hello.protocols = readALPNExtension(b, pos, pos + length);
        }
        pos += length;
    }
    return hello;
}

bool ClientHello::offersOnlyOtherProtocols() const {
    return !protocols.empty() && std::find(protocols.begin(), protocols.end(), "http/1.1") == protocols.end();
}

} // namespace verdaquin
