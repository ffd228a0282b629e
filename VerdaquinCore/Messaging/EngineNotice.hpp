#pragma once
// EngineNotice: the one problem the app shows the user, if any: the routing proxy is failing
// (since when), the device is signed out, or its sign-in expired. A plain value.

#include <optional>

#include "VerdaquinCore/Support/ISO8601.hpp"
#include "VerdaquinCore/Support/Json.hpp"

namespace verdaquin {

struct EngineNotice {
    enum class Kind { routerUnreachable, signedOut, sessionExpired };

    Kind kind = Kind::signedOut;
    /// When the current run of failures began; present for routerUnreachable only.
    std::optional<SystemTime> since;

    static EngineNotice routerUnreachable(SystemTime since) { return {Kind::routerUnreachable, since}; }
    static EngineNotice signedOut() { return {Kind::signedOut, std::nullopt}; }
    static EngineNotice sessionExpired() { return {Kind::sessionExpired, std::nullopt}; }

    bool operator==(const EngineNotice&) const = default;

    /// {"kind":"...","since":"<date>"} ("since" for routerUnreachable only).
    Json toJSON() const;
    /// Throws JSONDecodeError on a missing or unknown "kind", or a routerUnreachable without a
    /// valid "since".
    static EngineNotice fromJSON(const Json& value);
};

} // namespace verdaquin
