#pragma once
// SessionStore: owns one session file, the only record of the signed-in state. Every read, write
// and removal takes the store's lock, so within the process a reader never sees half a session
// and writers never interleave; other processes are protected by the atomic replacement. Shared
// by the engine and its token providers; any thread (calls block briefly on file I/O).

#include "VerdaquinCore/Account/DeviceSession.hpp"

#include <filesystem>
#include <mutex>
#include <optional>

#include <sys/types.h>
#include <time.h>

namespace verdaquin {

class SessionStore {
public:
    /// A store for `url`; touches no file.
    explicit SessionStore(std::filesystem::path url);
    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;

    const std::filesystem::path& url() const { return url_; }

    /// Creates the parent directory when missing and writes the session atomically, readable
    /// and writable by its owner only. Throws std::system_error (std::filesystem::filesystem_error
    /// for the directory); on failure the previous file stays.
    void save(const DeviceSession& session);

    /// Saves a session whose token was just refreshed, but only while the file still holds the
    /// same sign-in (API base, region, e-mail and refresh credential): a sign-out or a new
    /// sign-in that happened while the refresh ran is not undone. Returns whether it wrote.
    /// Throws as save().
    bool saveRefreshed(const DeviceSession& refreshed);

    /// The stored session, or nothing when the file is missing, unreadable or does not decode.
    /// Every routed request asks, several times: the decoded file is kept and read again only
    /// when the file changed (another inode, size, modification or change time), so an unchanged
    /// file costs one stat.
    std::optional<DeviceSession> load() const;

    /// Removes the file; a missing file or a failed removal is ignored.
    void clear() noexcept;

private:
    void saveLocked(const DeviceSession& session);
    std::optional<DeviceSession> loadLocked() const;

    struct FileIdentity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = -1;
        timespec modified{};
        timespec changed{};
        bool operator==(const FileIdentity& other) const;
    };

    std::filesystem::path url_;
    mutable std::mutex lock_;
    mutable std::optional<FileIdentity> cachedIdentity_;
    mutable std::optional<DeviceSession> cached_;
};

} // namespace verdaquin
