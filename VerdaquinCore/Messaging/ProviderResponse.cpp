#include "VerdaquinCore/Messaging/ProviderResponse.hpp"

#include <array>
#include <utility>

namespace verdaquin {

namespace {
constexpr std::array<std::pair<ProviderResponse::Kind, std::string_view>, 5> kTypeTexts{{
    {ProviderResponse::Kind::hello, "hello"},
    {ProviderResponse::Kind::ok, "ok"},
    {ProviderResponse::Kind::caCertificate, "caCertificate"},
    {ProviderResponse::Kind::status, "status"},
    {ProviderResponse::Kind::error, "error"},
}};
} // namespace

std::string_view ProviderResponse::typeText(Kind kind) {
    for (const auto& [k, text] : kTypeTexts)
        if (k == kind) return text;
    return {};
}

std::optional<ProviderResponse::Kind> ProviderResponse::kindFromTypeText(std::string_view text) {
    for (const auto& [k, t] : kTypeTexts)
        if (t == text) return k;
    return std::nullopt;
}

} // namespace verdaquin
