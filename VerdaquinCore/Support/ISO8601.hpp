#pragma once
// ISO 8601 internet date-times as the system's JSON carries them: UTC, whole seconds, "Z".

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace verdaquin {

using SystemTime = std::chrono::system_clock::time_point;

/// "2026-12-15T12:00:00Z"; sub-second parts are dropped (rounded down).
std::string formatISO8601(SystemTime time);

/// Reads "YYYY-MM-DDTHH:MM:SS" followed by "Z" or a "+HH:MM"/"-HH:MM" offset. Fractional
/// seconds, missing parts, out-of-range fields or trailing text give nothing.
std::optional<SystemTime> parseISO8601(std::string_view text);

} // namespace verdaquin
