#pragma once
// ProviderEngine: the engine operations the app's control messages drive. Implemented by
// InterceptEngine; replaceable in tests. Every operation may be called from any thread that is
// not one of the engine's event loops (some wait for work done on the engine's control loop), and
// none needs the engine to be running.

#include <optional>
#include <string>

#include "VerdaquinCore/Account/DeviceSession.hpp"
#include "VerdaquinCore/Messaging/EngineStatus.hpp"

namespace verdaquin {

class ProviderEngine {
public:
    virtual ~ProviderEngine() = default;

    virtual bool isRunning() const = 0;
    /// The root certificate as PEM; nothing when it cannot be encoded.
    virtual std::optional<std::string> caCertificatePEM() const = 0;
    /// Lower-case hex SHA-256 of the root certificate.
    virtual std::optional<std::string> caFingerprint() const = 0;
    virtual EngineStatus status() const = 0;
    /// Validates the API base (VerdaquinAuthError invalidAPIBase, nothing written) and stores
    /// the session (the store's error passes through).
    virtual void setSession(const DeviceSession& session) = 0;
    virtual void clearSession() = 0;
    /// Refreshes the rules and re-checks certificate coverage; waits for both. Never throws.
    virtual void refreshRules() = 0;
    /// Re-issues the root so that it permits every subtree the current rules need.
    virtual void widenCertificate() = 0;
};

} // namespace verdaquin
