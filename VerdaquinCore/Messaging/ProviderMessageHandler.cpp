#include "VerdaquinCore/Messaging/ProviderMessageHandler.hpp"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "VerdaquinCore/Messaging/ProviderMessageCodec.hpp"
#include "VerdaquinCore/Messaging/ProviderProtocol.hpp"
#include "VerdaquinCore/Support/Json.hpp"

namespace verdaquin {

namespace {

/// A "v" that names a protocol newer than ours, as its decimal text.
struct NewerVersion {
    std::string decimal;
};

/// The version a message names, when its top level is an object whose "v" is a number with an
/// integral value; "2" (text), 1.5, or input that is not JSON name none. Only a newer version
/// matters to the caller, so older and equal ones come back as nothing too.
std::optional<NewerVersion> newerVersion(std::string_view message) {
    Json document;
    try {
        document = parseJSON(message);
    } catch (const JSONDecodeError&) {
        return std::nullopt;
    }
    if (!document.is_object()) return std::nullopt;
    const auto it = document.find("v");
    if (it == document.end()) return std::nullopt;
    const Json& v = *it;
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(ProviderProtocol::version)) return NewerVersion{std::to_string(u)};
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i > ProviderProtocol::version) return NewerVersion{std::to_string(i)};
        return std::nullopt;
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d) || d != std::floor(d)) return std::nullopt;
        // Integral doubles print exactly with no fraction ("2", "1e+30" written out in full).
        if (d > static_cast<double>(ProviderProtocol::version)) return NewerVersion{fmt::format("{:.0f}", d)};
    }
    return std::nullopt;
}

} // namespace

std::string ProviderMessageHandler::handle(std::string_view message) const {
    ProviderResponse response = ProviderResponse::error("malformed request");
    if (auto newer = newerVersion(message)) {
        response = ProviderResponse::error("unsupported protocol version " + newer->decimal);
    } else {
        std::optional<ProviderRequest> request;
        try {
            request = ProviderMessageCodec::decodeRequest(message);
        } catch (...) {
        }
        if (request) response = handle(*request);
    }
    try {
        return ProviderMessageCodec::encode(response);
    } catch (...) {
        return std::string(encodingFailedAnswer);
    }
}

std::shared_ptr<ProviderEngine> ProviderMessageHandler::currentEngine() const {
    try {
        return engine_ ? engine_() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

ProviderResponse ProviderMessageHandler::handle(const ProviderRequest& request) const {
    using Kind = ProviderRequest::Kind;
    const auto engine = currentEngine();
    if (request.kind() == Kind::hello) {
        bool running = false;
        try {
            running = engine && engine->isRunning();
        } catch (...) {
        }
        return ProviderResponse::hello(ProviderProtocol::version, running);
    }
    if (!engine) return ProviderResponse::error("engine not running");

    const auto currentCertificate = [&engine]() {
        auto pem = engine->caCertificatePEM();
        auto fingerprint = engine->caFingerprint();
        if (!pem || !fingerprint) return ProviderResponse::error("certificate unavailable");
        return ProviderResponse::caCertificate(std::move(*pem), std::move(*fingerprint));
    };

    try {
        switch (request.kind()) {
        case Kind::hello:
            break; // answered above
        case Kind::setSession:
            try {
                engine->setSession(*request.session());
            } catch (...) {
                return ProviderResponse::error("could not save session");
            }
            return ProviderResponse::ok();
        case Kind::clearSession:
            engine->clearSession();
            return ProviderResponse::ok();
        case Kind::caCertificate:
            return currentCertificate();
        case Kind::status:
            return ProviderResponse::status(engine->status());
        case Kind::refreshRules:
            engine->refreshRules();
            return ProviderResponse::ok();
        case Kind::widenCertificate:
            try {
                engine->widenCertificate();
            } catch (...) {
                return ProviderResponse::error("could not update certificate");
            }
            return currentCertificate();
        }
    } catch (...) {
        // The operations that are not expected to fail (status, clearing, refreshing, the
        // certificate getters) still answer if one throws after all.
        return ProviderResponse::error("internal error");
    }
    return ProviderResponse::error("malformed request");
}

} // namespace verdaquin
