#include "VerdaquinCore/CertificateAuthority/PEMDocument.hpp"

#include <array>
#include <cstdint>

#include "VerdaquinCore/Support/Text.hpp"

namespace verdaquin {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

constexpr std::array<std::int8_t, 256> decodeTable() {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }


// Strict base64: padding only at the very end, white space ignored, no stray characters.
std::optional<std::string> decodeBase64(std::string_view body) {
    static constexpr auto table = decodeTable();
    std::string out;
    out.reserve(body.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t symbols = 0;
    std::size_t padding = 0;
    for (char c : body) {
        if (isSpace(c)) continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        if (padding > 0) return std::nullopt;
        const auto v = table[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        ++symbols;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    if ((symbols + padding) % 4 != 0 || padding > 2 || symbols % 4 == 1) return std::nullopt;
    return out;
}

} // namespace

std::optional<PEMDocument> PEMDocument::parse(std::string_view text) {
    text = trimmed(text);
    if (!text.starts_with(kBegin)) return std::nullopt;
    const auto beginLineEnd = text.find('\n');
    if (beginLineEnd == std::string_view::npos) return std::nullopt;
    auto beginLine = text.substr(0, beginLineEnd);
    if (beginLine.ends_with('\r')) beginLine.remove_suffix(1);
    if (!beginLine.ends_with(kDashes) || beginLine.size() < kBegin.size() + kDashes.size()) return std::nullopt;
    const auto label = beginLine.substr(kBegin.size(), beginLine.size() - kBegin.size() - kDashes.size());
    if (label.find("--") != std::string_view::npos || label.starts_with('-') || label.ends_with('-')) return std::nullopt;

    std::string endLine;
    endLine.reserve(kEnd.size() + label.size() + kDashes.size());
    endLine.append(kEnd).append(label).append(kDashes);
    if (!text.ends_with(endLine)) return std::nullopt;
    const auto bodyStart = beginLineEnd + 1;
    const auto bodyEnd = text.size() - endLine.size();
    if (bodyEnd < bodyStart) return std::nullopt;
    const auto body = text.substr(bodyStart, bodyEnd - bodyStart);
    // A body holding dashes would be a second BEGIN/END pair or a header block.
    if (body.find('-') != std::string_view::npos) return std::nullopt;
    auto der = decodeBase64(body);
    if (!der) return std::nullopt;
    return PEMDocument{std::string(label), std::move(*der)};
}

std::string PEMDocument::text() const {
    std::string encoded;
    encoded.reserve((der.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= der.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t(std::uint8_t(der[i])) << 16) | (std::uint32_t(std::uint8_t(der[i + 1])) << 8) |
                                std::uint32_t(std::uint8_t(der[i + 2]));
        encoded.push_back(kAlphabet[(v >> 18) & 63]);
        encoded.push_back(kAlphabet[(v >> 12) & 63]);
        encoded.push_back(kAlphabet[(v >> 6) & 63]);
        encoded.push_back(kAlphabet[v & 63]);
    }
    if (const auto rest = der.size() - i; rest > 0) {
        std::uint32_t v = std::uint32_t(std::uint8_t(der[i])) << 16;
        if (rest == 2) v |= std::uint32_t(std::uint8_t(der[i + 1])) << 8;
        encoded.push_back(kAlphabet[(v >> 18) & 63]);
        encoded.push_back(kAlphabet[(v >> 12) & 63]);
        encoded.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        encoded.push_back('=');
    }

    std::string out;
    out.reserve(encoded.size() + encoded.size() / 64 + 2 * (label.size() + 20));
    out.append(kBegin).append(label).append(kDashes).push_back('\n');
    for (std::size_t pos = 0; pos < encoded.size(); pos += 64) {
        out.append(encoded, pos, 64);
        out.push_back('\n');
    }
    out.append(kEnd).append(label).append(kDashes).push_back('\n');
    return out;
}

} // namespace verdaquin
