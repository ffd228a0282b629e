#include "bench/load/ChunkedDecoder.hpp"

#include <algorithm>

namespace verdaquin::load {

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
} // namespace

ChunkedDecoder::Step ChunkedDecoder::next(std::string_view input) {
    std::size_t i = 0;
    while (i < input.size()) {
        const char c = input[i];
        switch (state_) {
        case State::size: {
            const int v = hexValue(c);
            if (v >= 0) {
                if (remaining_ >> 60) {
                    state_ = State::failed;
                    return {i, {}};
                }
                remaining_ = remaining_ * 16 + static_cast<unsigned>(v);
                sawDigit_ = true;
            } else if (sawDigit_ && (c == ';' || c == ' ' || c == '\t')) {
                state_ = State::extension;
            } else if (sawDigit_ && c == '\r') {
                state_ = State::sizeLF;
            } else {
                state_ = State::failed;
                return {i, {}};
            }
            ++i;
            break;
        }
        case State::extension:
            if (c == '\r') state_ = State::sizeLF;
            ++i;
            break;
        case State::sizeLF:
            if (c != '\n') {
                state_ = State::failed;
                return {i, {}};
            }
            ++i;
            sawDigit_ = false;
            state_ = remaining_ == 0 ? State::trailerStart : State::data;
            break;
        case State::data: {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size() - i));
            remaining_ -= n;
            if (remaining_ == 0) state_ = State::dataCR;
            return {i + n, input.substr(i, n)};
        }
        case State::dataCR:
        case State::dataLF:
            if (c != (state_ == State::dataCR ? '\r' : '\n')) {
                state_ = State::failed;
                return {i, {}};
            }
            state_ = state_ == State::dataCR ? State::dataLF : State::size;
            ++i;
            break;
        case State::trailerStart:
            state_ = c == '\r' ? State::finalLF : State::trailerLine;
            ++i;
            break;
        case State::trailerLine:
            if (c == '\n') state_ = State::trailerStart;
            ++i;
            break;
        case State::finalLF:
            if (c != '\n') {
                state_ = State::failed;
                return {i, {}};
            }
            state_ = State::done;
            return {i + 1, {}};
        case State::done:
        case State::failed:
            return {i, {}};
        }
    }
    return {i, {}};
}

} // namespace verdaquin::load
