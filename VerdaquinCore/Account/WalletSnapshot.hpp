#pragma once
// WalletSnapshot: the signed-in user's spending wallet for the current period, as the platform
// reports it. Amounts are integers in the currency's minor unit (cents). A plain value; any thread.

#include "VerdaquinCore/Support/ISO8601.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace verdaquin {

struct WalletSnapshot {
    std::string currency;
    std::optional<std::int64_t> limitMinor;
    std::optional<std::int64_t> spentMinor;
    std::optional<std::int64_t> remainingMinor;
    std::optional<std::int64_t> savedMinor;
    std::optional<SystemTime> periodStart;
    std::optional<SystemTime> periodEnd;

    /// Decodes a wallet answer. "currency" is required; absent or null optional members are
    /// absent; amounts must be JSON integers. A time is a number of seconds since 1970 (fractions
    /// allowed) or an internet date-time with or without fractional seconds; any other form
    /// fails with JSONDecodeError("bad date"). Other keys are ignored. Throws JSONDecodeError.
    static WalletSnapshot decodeJSON(std::string_view text);

    /// Compact JSON with sorted keys; absent members left out; times as internet date-times.
    std::string encodeJSON() const;

    friend bool operator==(const WalletSnapshot&, const WalletSnapshot&) = default;
};

} // namespace verdaquin
