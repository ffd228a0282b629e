#include "VerdaquinCore/Account/SessionStore.hpp"

#include "VerdaquinCore/Support/Files.hpp"

#include <unistd.h>

namespace verdaquin {

SessionStore::SessionStore(std::filesystem::path url)
    : url_(std::move(url)) {}

void SessionStore::save(const DeviceSession& session) {
    std::lock_guard<std::mutex> guard(lock_);
    saveLocked(session);
}

bool SessionStore::saveRefreshed(const DeviceSession& refreshed) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto current = loadLocked();
    if (!current || current->apiBase.buffer() != refreshed.apiBase.buffer() ||
        current->region != refreshed.region || current->email != refreshed.email ||
        current->refreshCredential != refreshed.refreshCredential)
        return false;
    saveLocked(refreshed);
    return true;
}

void SessionStore::saveLocked(const DeviceSession& session) {
    if (url_.has_parent_path()) std::filesystem::create_directories(url_.parent_path());
    const std::string bytes = session.encodeJSON();
    // The temporary file is created 0600 before any byte is written, so the refresh credential is
    // never readable by others, not even between the write and the rename.
    writeFileAtomically(url_, bytes, 0600);
}

std::optional<DeviceSession> SessionStore::load() const {
    std::lock_guard<std::mutex> guard(lock_);
    return loadLocked();
}

std::optional<DeviceSession> SessionStore::loadLocked() const {
    auto bytes = readFile(url_);
    if (!bytes) return std::nullopt;
    try {
        return DeviceSession::decodeJSON(*bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void SessionStore::clear() noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    ::unlink(url_.c_str());
}

} // namespace verdaquin
