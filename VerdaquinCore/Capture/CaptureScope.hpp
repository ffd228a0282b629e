#pragma once
// CaptureScope: whom `verdaquin run --transparent` captures for and serves. --capture-user names
// accounts: only their sockets are redirected, and they are the served users. --capture-cgroup
// names a cgroup v2: only its processes are redirected, and its owner is served unless
// --capture-user says whom. With neither, a run through sudo works for the account that ran
// sudo alone; --allow-other-users without either captures and serves every account. A root run with none
// of these has nobody to work for: it says so rather than capture every account's traffic for
// root's sign-in.
//
// resolve() reads the account database, the mount table and the cgroup's directory; the other
// functions are pure. Any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include <sys/types.h>

#include "VerdaquinCore/Capture/NftablesCapture.hpp"

namespace verdaquin {

struct CaptureScope {
    struct Account {
        uid_t uid = 0;
        /// The account's name, or its number when it has no passwd entry.
        std::string name;
    };
    /// What the scope flags and the environment say.
    struct Request {
        std::vector<std::string> users;
        std::string cgroup;
        bool allowOtherUsers = false;
        /// SUDO_UID of the environment (null: not run through sudo).
        const char* sudoUid = nullptr;
    };

    /// What the capture rules redirect.
    NftablesCapture::Scope rules;
    /// The users served besides the daemon's own and root.
    std::vector<uid_t> served;
    /// The one account other than root the run works for: its commands find the daemon's
    /// control socket where this account may use it.
    std::optional<Account> soleAccount;

    static constexpr const char* noUserMessage =
        "no user to capture for: run it with sudo from your account, or name one with --capture-user NAME";

    /// The scope for `request`, or what is wrong with it in words for the person (a usage error).
    static std::variant<CaptureScope, std::string> resolve(const Request& request);

    /// An account by name (getpwnam_r) or number; or why there is none.
    static std::variant<Account, std::string> account(const std::string& text);
    /// The account with `uid`, named when the account database knows it.
    static Account accountOf(uid_t uid);
    /// Where the cgroup v2 hierarchy is mounted, from a /proc/self/mountinfo listing: the first
    /// mount below /sys/fs/cgroup, else the first anywhere, else nothing.
    static std::optional<std::filesystem::path> cgroupV2Mount(const std::string& mountinfo);
    /// `text` (a path below the hierarchy's root, or an absolute path into it) as nftables names
    /// it; or why it names no cgroup nftables can match.
    static std::variant<NftablesCapture::CgroupMatch, std::string> cgroupMatch(const std::string& text,
                                                                               const std::filesystem::path& mount);
    /// The account a cgroup belongs to: its directory's owner, or for a root-owned directory the
    /// user of a systemd "user-UID.slice" on its path; root when neither names anyone else.
    static uid_t cgroupOwner(const std::filesystem::path& relative, uid_t directoryOwner);
};

} // namespace verdaquin
