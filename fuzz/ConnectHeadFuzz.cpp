// Fuzzes ConnectHead: whatever the bytes and however they are cut into reads, the verdict must
// agree with a reading of everything held so far, the cap must hold, and no byte may be lost.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "VerdaquinCore/InterceptEngine/ConnectHead.hpp"

using namespace verdaquin;

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte chooses the read size; the rest is what the client sends.
    const std::size_t readSize = 1 + data[0] % 64;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    ConnectHead head;
    std::size_t fed = 0;
    ConnectHead::Outcome outcome;
    while (fed < input.size()) {
        const std::string_view read = input.substr(fed, readSize);
        outcome = head.feed(read);
        fed += read.size();
        if (outcome.status != ConnectHead::Status::needMore) {
            break;
        }
    }
    const std::string_view held = input.substr(0, fed);
    switch (outcome.status) {
    case ConnectHead::Status::needMore:
        check(held.size() <= ConnectHead::maxBytes);
        check(!ConnectHead::firstLineRefused(held));
        break;
    case ConnectHead::Status::tooLarge:
        check(held.size() > ConnectHead::maxBytes);
        break;
    case ConnectHead::Status::notConnect:
        check(held.size() <= ConnectHead::maxBytes);
        check(ConnectHead::firstLineRefused(held));
        check(!ConnectHead::parse(held).has_value());
        break;
    case ConnectHead::Status::complete: {
        check(held.size() <= ConnectHead::maxBytes);
        check(outcome.target.has_value());
        const auto whole = ConnectHead::parse(held);
        check(whole.has_value() && *whole == *outcome.target);
        // The head, its terminator and the leftover are exactly the bytes held.
        const std::string_view leftover = outcome.target->leftover;
        check(held.size() >= leftover.size() + 4);
        check(held.substr(held.size() - leftover.size()) == leftover);
        check(held.substr(held.size() - leftover.size() - 4, 4) == "\r\n\r\n");
        break;
    }
    }
    return 0;
}
