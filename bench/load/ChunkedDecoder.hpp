#pragma once
// ChunkedDecoder: the chunked transfer coding of an HTTP/1.1 body, decoded as bytes arrive, for
// the load tool's client (streamed responses) and origin (chunked request bodies). No I/O, no
// allocation: each call hands back a view of body bytes inside the caller's input.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace verdaquin::load {

class ChunkedDecoder {
public:
    struct Step {
        std::size_t consumed = 0; ///< input bytes used by this step (framing and data)
        std::string_view data;    ///< body bytes found, a view into the input (may be empty)
    };

    /// Consumes framing up to the next body bytes and returns them; stops at the end of the body.
    Step next(std::string_view input);
    bool done() const { return state_ == State::done; }
    bool failed() const { return state_ == State::failed; }

private:
    enum class State { size, extension, sizeLF, data, dataCR, dataLF, trailerStart, trailerLine, finalLF, done, failed };
    State state_ = State::size;
    std::uint64_t remaining_ = 0;
    bool sawDigit_ = false;
};

} // namespace verdaquin::load
