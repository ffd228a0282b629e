#pragma once
// AccountPublication: what a root daemon working for one account publishes where that account's
// commands find it (ProxyLocation): the directory /run/verdaquin/NAME, which only root may
// change, holding the control and host sockets (handed to the account by ControlSocket) and
// copies of run.json, the root certificate and the client bundle (world-readable, as their
// originals in the state directory are). The daemon's state directory itself stays root's: it
// holds the root's private key and the session.
//
// Threads: made and destroyed on the host's main thread; publish calls may come from the control
// socket's threads (a widened root), serialised by the caller.

#include <filesystem>
#include <string>

#include "VerdaquinCore/Capture/CaptureScope.hpp"
#include "extension/RunInfo.hpp"

namespace verdaquin {

class AccountPublication {
public:
    /// Creates the directory, or takes over one an earlier run left. Throws std::runtime_error
    /// saying why it cannot be used (for instance: it is not root's).
    explicit AccountPublication(CaptureScope::Account account);
    /// Removes the published copies and the directory (the sockets are their owners' to remove).
    ~AccountPublication();
    AccountPublication(const AccountPublication&) = delete;
    AccountPublication& operator=(const AccountPublication&) = delete;

    const std::filesystem::path& directory() const { return directory_; }
    const CaptureScope::Account& account() const { return account_; }

    /// Copies the root certificate and client bundle of `stateDirectory`. Throws std::system_error.
    void publishRoot(const std::filesystem::path& stateDirectory) const;
    /// Writes `info` as the directory's run.json. Throws std::system_error.
    void publishRunInfo(const RunInfo& info) const;

private:
    CaptureScope::Account account_;
    std::filesystem::path directory_;
};

} // namespace verdaquin
