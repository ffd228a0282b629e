#pragma once
// EngineStatus: what the app shows about the engine: running, signed in, routed requests, the
// current notice and whether the root certificate needs an update. A plain value.

#include <cstdint>
#include <optional>

#include "VerdaquinCore/Messaging/EngineNotice.hpp"

namespace verdaquin {

struct EngineStatus {
    bool running = false;
    bool signedIn = false;
    std::int64_t routedRequests = 0;
    std::optional<EngineNotice> notice;
    std::optional<bool> certificateUpdateAvailable;
    SystemTime updatedAt{};

    bool operator==(const EngineStatus&) const = default;

    /// Keys named after the members; absent optionals are left out.
    Json toJSON() const;
    /// Requires running, signedIn, routedRequests and updatedAt; a "notice" or
    /// "certificateUpdateAvailable" that cannot be read is taken as absent.
    static EngineStatus fromJSON(const Json& value);
};

} // namespace verdaquin
