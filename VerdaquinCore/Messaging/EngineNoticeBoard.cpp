#include "VerdaquinCore/Messaging/EngineNoticeBoard.hpp"

#include "VerdaquinCore/Account/VerdaquinAuthError.hpp"

namespace verdaquin {

void EngineNoticeBoard::note(const EngineNotice& notice, SystemTime at) {
    // A run of unreachable-router failures, each within the lifetime of the one before, keeps
    // the time the run began.
    if (notice.kind == EngineNotice::Kind::routerUnreachable && notice_ &&
        notice_->kind == EngineNotice::Kind::routerUnreachable && notedAt_ && at - *notedAt_ < lifetime) {
        notedAt_ = at;
        return;
    }
    notice_ = notice;
    notedAt_ = at;
}

std::optional<EngineNotice> EngineNoticeBoard::current(SystemTime at) const {
    if (notice_ && notedAt_ && at - *notedAt_ < lifetime) return notice_;
    return std::nullopt;
}

void EngineNoticeBoard::routed() {
    notice_.reset();
    notedAt_.reset();
}

void EngineNoticeBoard::sessionSaved() {
    if (notice_ && (notice_->kind == EngineNotice::Kind::signedOut || notice_->kind == EngineNotice::Kind::sessionExpired))
        routed();
}

EngineNotice EngineNoticeBoard::notice(const std::exception_ptr& error, bool signedIn, SystemTime at) {
    if (!signedIn) return EngineNotice::signedOut();
    try {
        if (error) std::rethrow_exception(error);
    } catch (const VerdaquinAuthError& e) {
        switch (e.kind()) {
        case VerdaquinAuthError::Kind::denied:
        case VerdaquinAuthError::Kind::expired:
        case VerdaquinAuthError::Kind::rejected:
            return EngineNotice::sessionExpired();
        case VerdaquinAuthError::Kind::notSignedIn:
            return EngineNotice::signedOut();
        default:
            break;
        }
    } catch (...) {
    }
    return EngineNotice::routerUnreachable(at);
}

} // namespace verdaquin
