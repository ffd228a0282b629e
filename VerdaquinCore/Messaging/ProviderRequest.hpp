#pragma once
// ProviderRequest: one control message the app side sends to the running host (hello, hand over
// or remove the session, root certificate, status, rules refresh, certificate widening). A plain
// value; any thread. Its bytes are ProviderMessageCodec's business.

#include <optional>
#include <string_view>

#include "VerdaquinCore/Account/DeviceSession.hpp"

namespace verdaquin {

class ProviderRequest {
public:
    /// In the order of their "type" texts' table; the texts equal the case names.
    enum class Kind { hello, setSession, clearSession, caCertificate, status, refreshRules, widenCertificate };

    /// The JSON keys requests use.
    struct Keys {
        static constexpr const char* v = "v";
        static constexpr const char* type = "type";
        static constexpr const char* session = "session";
    };

    static ProviderRequest hello() { return ProviderRequest(Kind::hello); }
    static ProviderRequest setSession(DeviceSession session);
    static ProviderRequest clearSession() { return ProviderRequest(Kind::clearSession); }
    static ProviderRequest caCertificate() { return ProviderRequest(Kind::caCertificate); }
    static ProviderRequest status() { return ProviderRequest(Kind::status); }
    static ProviderRequest refreshRules() { return ProviderRequest(Kind::refreshRules); }
    static ProviderRequest widenCertificate() { return ProviderRequest(Kind::widenCertificate); }

    Kind kind() const { return kind_; }
    /// Present exactly for setSession.
    const std::optional<DeviceSession>& session() const { return session_; }

    /// The "type" text of a kind, and back (exact, case-sensitive).
    static std::string_view typeText(Kind kind);
    static std::optional<Kind> kindFromTypeText(std::string_view text);

    friend bool operator==(const ProviderRequest& a, const ProviderRequest& b) {
        return a.kind_ == b.kind_ && a.session_ == b.session_;
    }

private:
    explicit ProviderRequest(Kind kind, std::optional<DeviceSession> session = std::nullopt)
        : kind_(kind)
        , session_(std::move(session)) {}

    Kind kind_;
    std::optional<DeviceSession> session_;
};

} // namespace verdaquin
