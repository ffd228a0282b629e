#pragma once
// DeviceSession: a signed-in device (the region's platform API base, the user's e-mail, the
// long-lived refresh credential and, once fetched, a short-lived access token), and its JSON form
// as kept in the session file. A plain value; any thread.

#include "VerdaquinCore/Support/ISO8601.hpp"

#include <boost/url/url.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace verdaquin {

struct DeviceSession {
    boost::urls::url apiBase;
    std::string region;
    std::string email;
    std::string refreshCredential;
    std::optional<std::string> token;
    std::optional<SystemTime> tokenExpiresAt;

    /// Compact JSON with sorted keys, "apiBase" as the URL text, "tokenExpiresAt" as an ISO 8601
    /// date-time in UTC with whole seconds; absent members are left out.
    std::string encodeJSON() const;

    /// The session from its JSON form. The four required members must be strings, the optional
    /// ones strings when present (null counts as absent), "tokenExpiresAt" an internet
    /// date-time with whole seconds; other keys are ignored. Throws JSONDecodeError.
    static DeviceSession decodeJSON(std::string_view text);

    /// Equal when every member is equal; URLs compare by their text.
    friend bool operator==(const DeviceSession& a, const DeviceSession& b);
};

} // namespace verdaquin
