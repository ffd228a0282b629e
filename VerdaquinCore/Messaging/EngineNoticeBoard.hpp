#pragma once
// EngineNoticeBoard: the engine's memory of the current notice. A notice stays current for 300
// seconds after it was last noted; a successful routed request clears any notice, a saved
// session clears the sign-in ones. No lock of its own: the engine uses it under its lock.

#include <chrono>
#include <exception>
#include <optional>

#include "VerdaquinCore/Messaging/EngineNotice.hpp"

namespace verdaquin {

class EngineNoticeBoard {
public:
    static constexpr std::chrono::seconds lifetime{300};

    void note(const EngineNotice& notice, SystemTime at);
    std::optional<EngineNotice> current(SystemTime at) const;
    void routed();
    void sessionSaved();

    /// The notice for a routed request that failed with `error`.
    static EngineNotice notice(const std::exception_ptr& error, bool signedIn, SystemTime at);

    bool operator==(const EngineNoticeBoard&) const = default;

private:
    std::optional<EngineNotice> notice_;
    std::optional<SystemTime> notedAt_;
};

} // namespace verdaquin
