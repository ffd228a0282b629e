#pragma once
// QuicCryptoAssembly puts a client's Initial CRYPTO stream back together from frames that come in
// any order, overlap, repeat or leave gaps that a later packet fills, until it holds the whole
// ClientHello: the handshake message at offset 0 whose 4-byte header gives its length. It never
// holds more than its byte limit: a stream that reaches past it, or a ClientHello that says it is
// longer, is given up on. One per connection, owned by the QuicInitialReader that made it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace verdaquin {

class QuicCryptoAssembly {
public:
    enum class Status {
        /// Bytes of the ClientHello are still missing.
        needMore,
        /// clientHello() holds the whole message.
        complete,
        /// The stream or the ClientHello it announces is longer than the byte limit.
        tooLarge,
        /// The stream does not start with a ClientHello.
        notClientHello,
        /// Two frames gave different bytes for one offset, which a client must never send
        /// (RFC 9000 2.2): which of them the server keeps cannot be known here.
        inconsistent,
    };

    explicit QuicCryptoAssembly(std::size_t maxBytes);

    /// Adds the data of one CRYPTO frame. Once the status is other than needMore it stays as it
    /// is, and data added afterwards is ignored.
    Status add(std::uint64_t offset, std::span<const std::uint8_t> data);

    Status status() const { return status_; }
    /// The ClientHello message (type, 3-byte length, body) once complete; empty before.
    std::span<const std::uint8_t> clientHello() const;

private:
    void judge();

    std::size_t maxBytes_;
    std::vector<std::uint8_t> bytes_;
    /// One flag per byte of bytes_: whether a frame has supplied it.
    std::vector<bool> held_;
    /// Every byte before this offset is held.
    std::size_t contiguous_ = 0;
    std::size_t clientHelloSize_ = 0;
    Status status_ = Status::needMore;
};

} // namespace verdaquin
