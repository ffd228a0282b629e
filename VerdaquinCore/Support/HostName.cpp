#include "VerdaquinCore/Support/HostName.hpp"

#include <arpa/inet.h>

#include "VerdaquinCore/Support/Url.hpp"

namespace verdaquin {
namespace {

constexpr std::size_t kMaxNameBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isLetterDigitHyphen(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A label URL parsers take for a number, which makes the whole name an IPv4 address to them:
// decimal digits, or "0x" and hexadecimal digits (the WHATWG host parser's test). getaddrinfo
// reads such names through inet_aton the same way ("127.1", "0x7f000001").
bool isNumericLabel(std::string_view label) {
    if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
        for (const char c : label.substr(2))
            if (!isHexDigit(c)) return false;
        return true;
    }
    for (const char c : label)
        if (!isDigit(c)) return false;
    return !label.empty();
}

template <int Family, std::size_t Bytes, std::size_t TextBytes>
std::optional<std::string> canonicalAddress(std::string_view text) {
    // inet_pton reads a NUL-terminated string: an embedded NUL would cut the text short.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string terminated(text);
    unsigned char address[Bytes];
    if (inet_pton(Family, terminated.c_str(), address) != 1) return std::nullopt;
    char out[TextBytes];
    if (inet_ntop(Family, address, out, sizeof out) == nullptr) return std::nullopt;
    return std::string(out);
}

} // namespace

std::optional<std::string> canonicalHostName(std::string_view host) {
    if (host.find(':') != std::string_view::npos)
        return canonicalAddress<AF_INET6, 16, INET6_ADDRSTRLEN>(host);

    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty() || host.size() > kMaxNameBytes) return std::nullopt;

    std::string_view lastLabel;
    std::string_view rest = host;
    for (;;) {
        const std::size_t dot = rest.find('.');
        const std::string_view label = rest.substr(0, dot);
        if (label.empty() || label.size() > kMaxLabelBytes) return std::nullopt;
        for (const char c : label)
            if (!isLetterDigitHyphen(c)) return std::nullopt;
        lastLabel = label;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (isNumericLabel(lastLabel)) return canonicalAddress<AF_INET, 4, INET_ADDRSTRLEN>(host);
    return asciiLowercase(host);
}

} // namespace verdaquin
