#pragma once
// ProxyLocation: where a command finds the `verdaquin run` it talks to: the control socket, and
// the directory that run's run.json, root certificate and client bundle are read from. Normally
// the person's own state directory. A root daemon that works for one account (the per-user
// system unit, or `sudo verdaquin run --transparent`) keeps its state where the account cannot
// read it, and publishes those files for the account in /run/verdaquin/NAME instead; the
// account's commands look there when their own state directory has no running proxy and they
// were not pointed anywhere (--state-dir, --control-socket).
//
// Blocking (it may try to connect to the own control socket); any thread.

#include <filesystem>
#include <string>

namespace verdaquin {

struct ProxyLocation {
    std::filesystem::path directory;
    std::filesystem::path controlSocket;
    /// Found in the directory a root daemon published for this account (read-only to it).
    bool published = false;

    /// Where the published directories are.
    static constexpr const char* publishedRoot = "/run/verdaquin";
    /// The directory a root daemon working for the account `accountName` publishes.
    static std::filesystem::path publishedDirectory(const std::string& accountName);
    /// The account whose published directory a command looks in: the one that ran sudo when the
    /// command runs as root through sudo, else its own.
    static std::string callerAccountName();

    /// The location for `stateDirectory` (`chosen`: named with --state-dir, so nothing else is
    /// tried) and `controlSocket` (when given, the socket to use whatever else is there).
    static ProxyLocation find(const std::filesystem::path& stateDirectory, bool chosen,
                              const std::string& controlSocket = {});
};

} // namespace verdaquin
