#pragma once
// NftablesCapture: the packet-filter side of transparent capture on Linux. One nftables table of
// our own ("inet verdaquin") declares the provider's network rules: outbound TCP to port 443 is
// redirected to the flow source's local listeners, outbound UDP to port 443 is counted and let
// through (a UDP flow has no host name here, so the provider would decline it anyway), and
// packets of our own sockets (carrying the outbound mark) are skipped, so relayed flows are not
// captured again.
//
// A dead-man switch guarantees the table never outlives the process: before the table is
// installed a small watcher child is forked that waits for the end of a pipe only this process
// holds; when this process ends for any reason (exit, crash, SIGKILL) the pipe closes and the
// watcher deletes the table.
//
// Threads: called from the host's main thread (install before the relays start, remove at stop).

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

#include "extension/TransparentProxyNetworkSettings.hpp"

namespace verdaquin {

class NftablesCapture {
public:
    static constexpr const char* tableFamily = "inet";
    static constexpr const char* tableName = "verdaquin";
    /// The mark our own sockets carry ("VDAQ").
    static constexpr std::uint32_t defaultMark = 0x56444151;

    struct Ports {
        std::uint16_t ipv4 = 0; ///< listener on 127.0.0.1
        std::uint16_t ipv6 = 0; ///< listener on ::1 (0: none; IPv6 flows are then not captured)
    };

    /// Why capture cannot work here (not root, nft missing), or nothing.
    static std::optional<std::string> unavailableReason();
    /// The nft script declaring `settings` as our table. Pure.
    static std::string script(const TransparentProxyNetworkSettings& settings, Ports ports, std::uint32_t mark);

    explicit NftablesCapture(std::uint32_t mark = defaultMark);
    /// Removes the table if installed and ends the watcher.
    ~NftablesCapture();
    NftablesCapture(const NftablesCapture&) = delete;
    NftablesCapture& operator=(const NftablesCapture&) = delete;

    /// Deletes a table left behind by an earlier run; true when there was one.
    bool removeStaleTable();
    /// Starts the watcher (once), then installs the table. Answers the failure, or nothing; on
    /// failure no rule is left behind.
    std::optional<std::string> install(const TransparentProxyNetworkSettings& settings, Ports ports);
    /// Deletes the table now (idempotent).
    void remove();
    /// Starts the watcher unless it runs already; answers the failure, or nothing. Best called
    /// before the process starts threads (install() calls it too).
    std::optional<std::string> startWatcher();
    /// Whether our table exists right now.
    static bool tableExists();

    std::uint32_t mark() const { return mark_; }
    pid_t watcherPid() const { return watcherPid_; }

private:
    void stopWatcher();

    std::uint32_t mark_;
    bool installed_ = false;
    pid_t watcherPid_ = -1;
    int watcherPipe_ = -1; // write end; its closing wakes the watcher
};

} // namespace verdaquin
