#include "VerdaquinCore/HTTPClient/ConnectTo.hpp"

#include <charconv>

#include "VerdaquinCore/Support/Text.hpp"

namespace verdaquin {

namespace {

std::optional<std::uint16_t> parsePort(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// One "HOST" or "[IPv6]" field followed by ':'; advances `text` past the ':'.
std::optional<std::string> takeHostField(std::string_view& text) {
    std::string_view field;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        field = text.substr(1, close - 1);
        text.remove_prefix(close + 2);
    } else {
        auto colon = text.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        field = text.substr(0, colon);
        text.remove_prefix(colon + 1);
    }
    if (field.empty()) return std::nullopt;
    return std::string(field);
}

std::optional<std::uint16_t> takePortField(std::string_view& text, bool last) {
    auto colon = text.find(':');
    if (last ? colon != std::string_view::npos : colon == std::string_view::npos) return std::nullopt;
    auto port = parsePort(text.substr(0, last ? text.size() : colon));
    text.remove_prefix(last ? text.size() : colon + 1);
    return port;
}

std::string bracketed(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

} // namespace

std::optional<ConnectTo> ConnectTo::parse(std::string_view text) {
    ConnectTo result;
    auto host = takeHostField(text);
    if (!host) return std::nullopt;
    auto port = takePortField(text, false);
    if (!port) return std::nullopt;
    auto address = takeHostField(text);
    if (!address) return std::nullopt;
    auto addressPort = takePortField(text, true);
    if (!addressPort) return std::nullopt;
    result.host = std::move(*host);
    result.port = *port;
    result.address = std::move(*address);
    result.addressPort = *addressPort;
    return result;
}

std::string ConnectTo::text() const {
    return bracketed(host) + ":" + std::to_string(port) + ":" + bracketed(address) + ":" + std::to_string(addressPort);
}

std::pair<std::string, std::uint16_t> ConnectTo::target(const std::vector<ConnectTo>& overrides, const std::string& host,
                                                       std::uint16_t port) {
    for (const auto& c : overrides)
        if (c.port == port && asciiEqualsIgnoringCase(c.host, host)) return {c.address, c.addressPort};
    return {host, port};
}

} // namespace verdaquin
