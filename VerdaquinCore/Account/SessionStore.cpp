#include "VerdaquinCore/Account/SessionStore.hpp"

#include "VerdaquinCore/Support/Files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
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

namespace {
bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
} // namespace

bool SessionStore::FileIdentity::operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           sameTime(modified, other.modified) && sameTime(changed, other.changed);
}

void SessionStore::saveLocked(const DeviceSession& session) {
    cachedIdentity_.reset();
    // Like the engine's state directory: only its owner may list or open what is in it, whatever
    // the umask.
    if (url_.has_parent_path()) createDirectories(url_.parent_path(), 0700);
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
    const auto identityOf = [](const struct stat& st) {
        return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    };
    struct stat st {};
    if (::stat(url_.c_str(), &st) != 0) {
        cachedIdentity_.reset();
        return std::nullopt;
    }
    if (cachedIdentity_ && *cachedIdentity_ == identityOf(st)) return cached_;

    // Read from the descriptor and remember what it is, so a file replaced between the stat
    // and the open is never taken for the one that was checked.
    const int fd = ::open(url_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        cachedIdentity_.reset();
        return std::nullopt;
    }
    std::string bytes;
    bool readable = ::fstat(fd, &st) == 0;
    char buffer[16384];
    while (readable) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) readable = false;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!readable) {
        cachedIdentity_.reset();
        return std::nullopt;
    }
    try {
        cached_ = DeviceSession::decodeJSON(bytes);
    } catch (const std::exception&) {
        cached_.reset();
    }
    // File times tick coarsely (a few milliseconds): a file written in the last moments could
    // be rewritten in place with the same size and the same times. Such a file is read again
    // next time; one that has been still for a while is kept.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const bool settled = now.tv_sec - st.st_mtim.tv_sec > 1 && now.tv_sec - st.st_ctim.tv_sec > 1;
    if (settled)
        cachedIdentity_ = identityOf(st);
    else
        cachedIdentity_.reset();
    return cached_;
}

void SessionStore::clear() noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    cachedIdentity_.reset();
    ::unlink(url_.c_str());
}

} // namespace verdaquin
