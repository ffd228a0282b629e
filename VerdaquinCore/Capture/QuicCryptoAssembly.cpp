#include "VerdaquinCore/Capture/QuicCryptoAssembly.hpp"

namespace verdaquin {

namespace {

constexpr std::uint8_t clientHelloType = 0x01;
constexpr std::size_t handshakeHeaderSize = 4;

} // namespace

QuicCryptoAssembly::QuicCryptoAssembly(std::size_t maxBytes) : maxBytes_(maxBytes) {}

QuicCryptoAssembly::Status QuicCryptoAssembly::add(std::uint64_t offset, std::span<const std::uint8_t> data) {
    if (status_ != Status::needMore || data.empty()) return status_;
    if (offset > maxBytes_ || data.size() > maxBytes_ - offset) {
        status_ = Status::tooLarge;
        return status_;
    }
    const auto begin = static_cast<std::size_t>(offset);
    const std::size_t end = begin + data.size();
    if (end > bytes_.size()) {
        bytes_.resize(end);
        held_.resize(end, false);
    }
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (held_[begin + i] && bytes_[begin + i] != data[i]) {
            status_ = Status::inconsistent;
            return status_;
        }
        bytes_[begin + i] = data[i];
        held_[begin + i] = true;
    }
    while (contiguous_ < held_.size() && held_[contiguous_]) ++contiguous_;
    judge();
    return status_;
}

std::span<const std::uint8_t> QuicCryptoAssembly::clientHello() const {
    if (status_ != Status::complete) return {};
    return std::span<const std::uint8_t>(bytes_).first(clientHelloSize_);
}

void QuicCryptoAssembly::judge() {
    if (contiguous_ >= 1 && bytes_[0] != clientHelloType) {
        status_ = Status::notClientHello;
        return;
    }
    if (contiguous_ < handshakeHeaderSize) return;
    const std::size_t bodySize = std::size_t{bytes_[1]} << 16 | std::size_t{bytes_[2]} << 8 | bytes_[3];
    clientHelloSize_ = handshakeHeaderSize + bodySize;
    if (clientHelloSize_ > maxBytes_) {
        status_ = Status::tooLarge;
        return;
    }
    if (contiguous_ >= clientHelloSize_) status_ = Status::complete;
}

} // namespace verdaquin
