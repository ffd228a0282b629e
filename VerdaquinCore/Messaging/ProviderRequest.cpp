#include "VerdaquinCore/Messaging/ProviderRequest.hpp"

#include <array>
#include <utility>

namespace verdaquin {

namespace {
constexpr std::array<std::pair<ProviderRequest::Kind, std::string_view>, 7> kTypeTexts{{
    {ProviderRequest::Kind::hello, "hello"},
    {ProviderRequest::Kind::setSession, "setSession"},
    {ProviderRequest::Kind::clearSession, "clearSession"},
    {ProviderRequest::Kind::caCertificate, "caCertificate"},
    {ProviderRequest::Kind::status, "status"},
    {ProviderRequest::Kind::refreshRules, "refreshRules"},
    {ProviderRequest::Kind::widenCertificate, "widenCertificate"},
}};
} // namespace

ProviderRequest ProviderRequest::setSession(DeviceSession session) {
    return ProviderRequest(Kind::setSession, std::move(session));
}

std::string_view ProviderRequest::typeText(Kind kind) {
    for (const auto& [k, text] : kTypeTexts)
        if (k == kind) return text;
    return {};
}

std::optional<ProviderRequest::Kind> ProviderRequest::kindFromTypeText(std::string_view text) {
    for (const auto& [k, t] : kTypeTexts)
        if (t == text) return k;
    return std::nullopt;
}

} // namespace verdaquin
