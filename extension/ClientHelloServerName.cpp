#include "extension/ClientHelloServerName.hpp"

#include <algorithm>
#include <cstdint>

namespace verdaquin {

namespace {

using Status = ClientHelloServerName::Status;

std::uint8_t byteAt(std::string_view b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }
std::size_t u16At(std::string_view b, std::size_t i) { return (std::size_t{byteAt(b, i)} << 8) | byteAt(b, i + 1); }
std::size_t u24At(std::string_view b, std::size_t i) {
    return (std::size_t{byteAt(b, i)} << 16) | (std::size_t{byteAt(b, i + 1)} << 8) | byteAt(b, i + 2);
}

ClientHelloServerName none() { return {Status::noServerName, {}}; }

bool isHostNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The server-name extension's data in [begin, end) of `b`.
ClientHelloServerName readServerNameExtension(std::string_view b, std::size_t begin, std::size_t end) {
    if (begin + 2 > end) return none();
    const std::size_t listEnd = std::min(end, begin + 2 + u16At(b, begin));
    std::size_t pos = begin + 2;
    while (pos < listEnd) {
        if (pos + 3 > listEnd) return none();
        const std::uint8_t type = byteAt(b, pos);
        const std::size_t length = u16At(b, pos + 1);
        pos += 3;
        if (pos + length > listEnd) return none();
        if (type == 0) {
            const std::string_view name = b.substr(pos, length);
            // ASCII only, so valid UTF-8 as well.
            if (name.empty() || !std::all_of(name.begin(), name.end(), isHostNameByte)) return none();
            return {Status::serverName, std::string(name)};
        }
        pos += length;
    }
    return none();
}

} // namespace

ClientHelloServerName ClientHelloServerName::read(std::string_view b) {
    if (b.size() < 5) return {Status::needMore, {}};
    if (byteAt(b, 0) != 22) return none();
    const std::size_t recordLength = u16At(b, 3);
    if (b.size() < recordLength + 5) return {Status::needMore, {}};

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

    const std::size_t bound = std::min(end, extensionsEnd);
    while (pos + 4 <= bound) {
        const std::size_t type = u16At(b, pos);
        const std::size_t length = u16At(b, pos + 2);
        pos += 4;
        if (pos + length > bound) return none();
        if (type == 0) return readServerNameExtension(b, pos, pos + length);
        pos += length;
    }
    return none();
}

} // namespace verdaquin
