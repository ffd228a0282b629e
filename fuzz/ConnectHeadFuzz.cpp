// Fuzzes ConnectHead: whatever the bytes and however they are cut into reads, the verdict must
// agree with a reading of everything held so far, the cap must hold, and no byte may be lost.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.hpp"
#include "fuzz/FuzzTargets.hpp"
#include "VerdaquinCore/InterceptEngine/ConnectHead.hpp"

using namespace verdaquin;

int verdaquin::fuzz::connectHead(const std::uint8_t* data, std::size_t size) {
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
        FUZZ_CHECK(held.size() <= ConnectHead::maxBytes);
        FUZZ_CHECK(!ConnectHead::firstLineRefused(held));
        break;
    case ConnectHead::Status::tooLarge:
        FUZZ_CHECK(held.size() > ConnectHead::maxBytes);
        break;
    case ConnectHead::Status::notConnect:
        FUZZ_CHECK(held.size() <= ConnectHead::maxBytes);
        FUZZ_CHECK(ConnectHead::firstLineRefused(held));
        FUZZ_CHECK(!ConnectHead::parse(held).has_value());
        break;
    case ConnectHead::Status::complete: {
        FUZZ_CHECK(held.size() <= ConnectHead::maxBytes);
        FUZZ_CHECK(outcome.target.has_value());
        const auto whole = ConnectHead::parse(held);
        FUZZ_CHECK(whole.has_value() && *whole == *outcome.target);
        // The head, its terminator and the leftover are exactly the bytes held.
        const std::string_view leftover = outcome.target->leftover;
        FUZZ_CHECK(held.size() >= leftover.size() + 4);
        FUZZ_CHECK(held.substr(held.size() - leftover.size()) == leftover);
        FUZZ_CHECK(held.substr(held.size() - leftover.size() - 4, 4) == "\r\n\r\n");
        break;
    }
    }
    return 0;
}
