#pragma once
// NftablesCapture: the packet-filter side of transparent capture on Linux. One nftables table of
// our own ("inet verdaquin") holds the capture rules: outbound TCP to port 443 is redirected to
// the engine's capture listeners, and packets of our own sockets (carrying the outbound mark) are
// skipped, so the engine's own connections (splices, upstream requests) are never captured.
// (QUIC closing adds a chain of its own to the same table.) A scope limits the redirects to some accounts' sockets and to the processes of
// a cgroup; a run working for one account names its table after it ("inet verdaquin-NAME"), so
// the runs of several accounts capture side by side, each only its own account's connections.
//
// The table belongs to the running process. It is created with nftables' owner flag through one
// libnftables context (one netlink socket) kept open as long as this object: the kernel removes
// an owned table when the socket that created it closes, so the table goes with the process
// however it ends (exit, crash, SIGKILL of its whole process group), and no other process can
// change or delete it meanwhile. The table's comment records the holder's pid, so a second run
// can say who holds the capture. Kernels before 5.12 refuse the flag: there the table has no
// owner and a watcher child removes it when this process ends (the dead-man switch: it waits for
// the end of a pipe only this process holds). A kill of the whole process group takes the
// watcher too; the next run then finds the table, sees its holder gone, and removes it.
//
// Threads: claim() on the host's main thread before other threads exist (the fallback forks its
// watcher there); install() and remove() from any thread (a mutex serialises the context).

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "VerdaquinCore/Support/Json.hpp"
#include "VerdaquinCore/Capture/CaptureRules.hpp"

struct nft_ctx;

namespace verdaquin {

class NftablesCapture {
public:
    static constexpr const char* tableFamily = "inet";
    /// Our table's name; a run that works for one account has a table of its own
    /// (tableNameFor), so that each account's run can capture beside the others.
    static constexpr const char* tableName = "verdaquin";
    /// The mark our own sockets carry ("VDAQ").
    static constexpr std::uint32_t defaultMark = 0x56444151;

    struct Ports {
        std::uint16_t ipv4 = 0; ///< listener on 127.0.0.1
        std::uint16_t ipv6 = 0; ///< listener on ::1 (0: none; IPv6 flows are then not captured)
    };

    /// A cgroup (v2) as nftables names it: its path below /sys/fs/cgroup, where nft looks it up
    /// as the rules load (the kernel matches the cgroup's id, not its name), and its depth in the
    /// cgroup hierarchy.
    struct CgroupMatch {
        std::string path;
        unsigned level = 0;
    };
    /// Whose connections are redirected: those of the accounts `users` (none given: every
    /// account's), and only those of processes in `cgroup` when one is given. Our own sockets
    /// are never redirected either way.
    struct Scope {
        std::vector<uid_t> users;
        std::optional<CgroupMatch> cgroup;
    };
    /// The chain the redirect rules pass through first when the scope names a cgroup.
    static constexpr const char* scopeChain = "scope";

    /// `probe`: an owned table where the kernel has them, else the fallback. `never`: always the
    /// fallback (a table without owner, and the watcher), for testing it on newer kernels.
    enum class Ownership { probe, never };

    /// Why capture cannot work here (not root), or nothing.
    static std::optional<std::string> unavailableReason();
    /// The libnftables JSON commands that fill our (existing) table with `settings` as rules,
    /// redirecting only connections within `scope`; applying them again replaces the rules rather
    /// than adding a copy. A cgroup scope needs scopeCommands() applied first. Pure.
    static Json document(const CaptureRules& settings, Ports ports, std::uint32_t mark,
                         const Scope& scope = {}, const std::string& table = tableName);
    /// The commands, in nft's own syntax, that fill the scope chain with the cgroup test: the
    /// libnftables we build against (1.0.6) reads no cgroupv2 socket match from JSON. Empty when
    /// the scope names no cgroup. Pure.
    static std::string scopeCommands(const Scope& scope, const std::string& table = tableName);
    /// The table of a run working for `account` alone: "verdaquin-NAME".
    static std::string tableNameFor(const std::string& account);

    explicit NftablesCapture(std::uint32_t mark = defaultMark, Ownership ownership = Ownership::probe,
                             Scope scope = {}, std::string table = tableName);
    /// Removes the table if claimed, ends the watcher and closes the context (and with it the
    /// socket that owns the table).
    ~NftablesCapture();
    NftablesCapture(const NftablesCapture&) = delete;
    NftablesCapture& operator=(const NftablesCapture&) = delete;

    /// Takes the capture for this process by creating our table, still without rules; a table
    /// whose holder has ended is removed first (with a warning). Answers why the capture cannot
    /// be taken, naming the process that holds it when another run is alive; or nothing.
    std::optional<std::string> claim();
    /// Fills the claimed table with the rules, in one transaction. Answers the failure, or nothing.
    std::optional<std::string> install(const CaptureRules& settings, Ports ports);
    /// Deletes the table now (idempotent).
    void remove();
    /// Runs `commands` (nft's own syntax, in one transaction) through the context that owns the
    /// claimed table: only that socket may change an owned table, so other parts of the capture
    /// add their chains here. Answers nftables' error text, or nothing.
    std::optional<std::string> apply(const std::string& commands);

    std::uint32_t mark() const { return mark_; }
    const std::string& table() const { return table_; }
    /// Whether the claimed table carries the owner flag (false: the fallback, with its watcher).
    bool owned() const { return owned_; }

private:
    struct Outcome {
        bool ok = false;
        std::string output;
        std::string errors;
    };
    struct Holder;

    /// Runs one command (a JSON document when `json`) through our context.
    Outcome run(const std::string& command, bool json);
    /// Creates the table; nothing on success, else what nftables answered.
    std::optional<Outcome> create(bool withOwner);
    /// The current table's holder as its listing shows it; nothing when there is no table.
    std::optional<Holder> holder(std::string& failure);
    /// claim()'s work: creates the table, or says who holds it.
    std::optional<std::string> createOrRefuse();
    std::optional<std::string> deleteTable();
    std::optional<std::string> openContext();
    std::optional<std::string> startWatcher();
    /// Wakes the watcher, which deletes the table by name and ends.
    void stopWatcher();
    /// Ends the watcher without its deleting anything.
    void abandonWatcher();

    std::uint32_t mark_;
    Ownership ownership_;
    Scope scope_;
    std::string table_;
    std::mutex lock_; // guards the context and the state below
    nft_ctx* context_ = nullptr;
    bool claimed_ = false;
    bool owned_ = false;
    bool tableLeft_ = false; // our delete failed: the watcher gets its turn
    pid_t watcherPid_ = -1;
    int watcherPipe_ = -1; // write end; its closing wakes the watcher
};

} // namespace verdaquin
