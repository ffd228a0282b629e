#pragma once
// IptablesQueueRules: the QUIC queue's packet-filter rules where nftables cannot queue (kernels
// built without nftables' queue expression still have iptables' NFQUEUE target). The rules live
// in a chain of their own in the filter table of iptables and ip6tables, reached from OUTPUT by
// one jump tagged with a comment naming the capture's table: a fixed rule that can be deleted by
// its exact text, whatever scope the run that added it had. Unlike the capture's own table these
// rules do not go with the process; their queue's bypass lets UDP pass while no reader is bound,
// and the next run for the same table removes what an ended run left behind.
//
// Every command is a fixed argument vector run without a shell. Threads: install() and remove()
// on one thread at a time (the daemon's main thread); they wait for the programs they run.

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace verdaquin {

class IptablesQueueRules {
public:
    struct Rules {
        /// The capture's nftables table the rules belong to: it names their chain and comment.
        std::string table;
        std::uint16_t queueNumber = 0;
        /// Packets of our own sockets carry this mark and are never queued.
        std::uint32_t ownMark = 0;
        /// Packets the queue sends back to be refused carry this mark.
        std::uint32_t rejectMark = 0;
        /// Only these accounts' packets are queued (none: every account's).
        std::vector<uid_t> users;
        /// Only packets of processes in this cgroup v2 (its path below the hierarchy's root).
        std::optional<std::string> cgroupPath;
    };

    enum class Family { ipv4, ipv6 };

    /// The chain of `table`'s rules; iptables allows chain names of 28 characters.
    static std::string chainFor(const std::string& table);
    /// The comment every rule carries.
    static std::string commentFor(const std::string& table);
    /// The commands, program name first, that fill the (new, empty) chain and jump to it. Pure.
    static std::vector<std::vector<std::string>> installCommands(const Rules& rules, Family family);

    explicit IptablesQueueRules(Rules rules);
    /// Removes the rules.
    ~IptablesQueueRules();
    IptablesQueueRules(const IptablesQueueRules&) = delete;
    IptablesQueueRules& operator=(const IptablesQueueRules&) = delete;

    /// Removes what an earlier run for the same table left, then adds the rules for IPv4 and,
    /// where ip6tables works, IPv6. Answers why IPv4's rules could not be added (none are left
    /// then), or nothing.
    std::optional<std::string> install();
    /// Removes the rules (idempotent).
    void remove();

    /// Whether the IPv6 rules are in place too.
    bool coversIPv6() const { return installed_.size() == 2; }

private:
    std::optional<std::string> installFor(Family family);
    /// Whether there was anything to remove.
    bool removeFor(Family family);

    Rules rules_;
    std::vector<Family> installed_;
};

} // namespace verdaquin
