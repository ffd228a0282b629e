#include "VerdaquinCore/WebSocketBridge/UTF8Repair.hpp"

namespace verdaquin {

namespace {

// Length of the valid sequence starting at `at`, or, when it is invalid, minus the length of its
// maximal subpart (at least 1): the bytes one U+FFFD replaces.
int sequenceAt(std::string_view s, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(at);
    if (b0 < 0x80) return 1;
    int need = 0;
    unsigned char low = 0x80, high = 0xBF; // bounds of the second byte (Unicode table 3-7)
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i <= need; ++i) {
        if (at + i >= s.size()) return -i;
        const unsigned char b = byte(at + i);
        const bool ok = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        if (!ok) return -i;
    }
    return need + 1;
}

} // namespace

std::string repairingUTF8(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const int n = sequenceAt(bytes, at);
        if (n < 0) break;
        at += static_cast<std::size_t>(n);
    }
    if (at == bytes.size()) return std::string(bytes);

    std::string out(bytes.substr(0, at));
    out.reserve(bytes.size() + 16);
    while (at < bytes.size()) {
        const int n = sequenceAt(bytes, at);
        if (n > 0) {
            out.append(bytes.substr(at, static_cast<std::size_t>(n)));
            at += static_cast<std::size_t>(n);
        } else {
            out += "\xEF\xBF\xBD";
            at += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

} // namespace verdaquin
