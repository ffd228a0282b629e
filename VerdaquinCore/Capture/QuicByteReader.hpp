#pragma once
// QuicByteReader walks a byte span the way QUIC's wire format is written (RFC 9000 16:
// variable-length integers, lengths followed by bytes) and says "no" instead of reading past the
// end, so the header and frame readers never index outside what they were given. Header only;
// any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace verdaquin {

class QuicByteReader {
public:
    explicit QuicByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t position() const { return position_; }
    std::size_t remaining() const { return bytes_.size() - position_; }
    bool atEnd() const { return position_ == bytes_.size(); }

    std::optional<std::uint8_t> byte() {
        if (atEnd()) return std::nullopt;
        return bytes_[position_++];
    }

    /// A big-endian integer of `size` bytes (at most 8).
    std::optional<std::uint64_t> integer(std::size_t size) {
        if (size > 8 || remaining() < size) return std::nullopt;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i) value = (value << 8) | bytes_[position_++];
        return value;
    }

    /// A variable-length integer: the top two bits of its first byte give its size (1, 2, 4 or 8).
    std::optional<std::uint64_t> varint() {
        if (atEnd()) return std::nullopt;
        const std::size_t size = std::size_t{1} << (bytes_[position_] >> 6);
        auto value = integer(size);
        if (!value) return std::nullopt;
        return *value & ((std::uint64_t{1} << (size * 8 - 2)) - 1);
    }

    std::optional<std::span<const std::uint8_t>> bytes(std::uint64_t count) {
        if (count > remaining()) return std::nullopt;
        auto taken = bytes_.subspan(position_, static_cast<std::size_t>(count));
        position_ += static_cast<std::size_t>(count);
        return taken;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

} // namespace verdaquin
