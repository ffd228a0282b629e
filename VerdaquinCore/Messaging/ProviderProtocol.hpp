#pragma once
// ProviderProtocol: the version of the control messages exchanged between the app side (the
// verdaquin CLI) and the running host. Every message carries it as "v"; the host refuses
// messages that name a newer one. A constant; any thread.

#include <cstdint>

namespace verdaquin {

struct ProviderProtocol {
    ProviderProtocol() = delete;

    static constexpr std::int64_t version = 1;
};

} // namespace verdaquin
