#pragma once
// ProviderResponse: the host's one answer to a control message: hello, ok, the root certificate,
// the status record, or an error with a fixed text. A plain value; any thread. Its bytes are
// ProviderMessageCodec's business.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "VerdaquinCore/Messaging/EngineStatus.hpp"

namespace verdaquin {

class ProviderResponse {
public:
    /// In the order of their "type" texts' table; the texts equal the case names.
    enum class Kind { hello, ok, caCertificate, status, error };

    /// The JSON keys responses use.
    struct Keys {
        static constexpr const char* v = "v";
        static constexpr const char* type = "type";
        static constexpr const char* version = "version";
        static constexpr const char* engineRunning = "engineRunning";
        static constexpr const char* pem = "pem";
        static constexpr const char* sha256Fingerprint = "sha256Fingerprint";
        static constexpr const char* status = "status";
        static constexpr const char* message = "message";
    };

    struct Hello {
        std::int64_t version = 0;
        bool engineRunning = false;
        bool operator==(const Hello&) const = default;
    };
    struct Ok {
        bool operator==(const Ok&) const = default;
    };
    struct CACertificate {
        std::string pem;
        std::string sha256Fingerprint;
        bool operator==(const CACertificate&) const = default;
    };
    struct Error {
        std::string message;
        bool operator==(const Error&) const = default;
    };

    static ProviderResponse hello(std::int64_t version, bool engineRunning) { return {Hello{version, engineRunning}}; }
    static ProviderResponse ok() { return {Ok{}}; }
    static ProviderResponse caCertificate(std::string pem, std::string sha256Fingerprint) {
        return {CACertificate{std::move(pem), std::move(sha256Fingerprint)}};
    }
    static ProviderResponse status(EngineStatus status) { return {std::move(status)}; }
    static ProviderResponse error(std::string message) { return {Error{std::move(message)}}; }

    Kind kind() const { return static_cast<Kind>(payload_.index()); }
    /// The payload of the matching kind; null for the others.
    const Hello* asHello() const { return std::get_if<Hello>(&payload_); }
    const CACertificate* asCACertificate() const { return std::get_if<CACertificate>(&payload_); }
    const EngineStatus* asStatus() const { return std::get_if<EngineStatus>(&payload_); }
    const Error* asError() const { return std::get_if<Error>(&payload_); }

    /// The "type" text of a kind, and back (exact, case-sensitive).
    static std::string_view typeText(Kind kind);
    static std::optional<Kind> kindFromTypeText(std::string_view text);

    bool operator==(const ProviderResponse&) const = default;

private:
    // Alternatives in Kind's order, so the index is the kind.
    using Payload = std::variant<Hello, Ok, CACertificate, EngineStatus, Error>;
    ProviderResponse(Payload payload) : payload_(std::move(payload)) {}

    Payload payload_;
};

} // namespace verdaquin
