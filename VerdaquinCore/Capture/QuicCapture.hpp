#pragma once
// QuicCapture closes QUIC to the hosts the capture covers, so that their clients fall back to
// TCP, which the capture intercepts. It owns the packet-filter rules that hand the first packets
// of new outbound UDP 443 flows (of the capture's scope) to a netfilter queue, and the QuicQueue
// that judges them. The rules go into a chain of the capture's own nftables table (so they go
// with the table however the process ends); a kernel whose nftables has no queue expression gets
// the same rules through iptables and ip6tables instead (IptablesQueueRules). Either way the
// queue rule has `bypass`: while no reader is bound, UDP passes.
//
// Only new flows (conntrack state new) are queued: a flow let through is confirmed and its later
// packets never leave the kernel, while the packets of a flow being held or closed are never
// confirmed, so its further packets and retransmissions still come to the judge.
//
// Nothing here stops the capture of TCP: a queue that cannot be bound or rules that cannot be
// added are logged, and UDP then passes untouched.
//
// Threads: start() and stop() on the thread that runs the loop it is given (or before it runs);
// the queue is read on that loop. Destroy it before the loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "VerdaquinCore/Capture/IptablesQueueRules.hpp"
#include "VerdaquinCore/Capture/QuicQueue.hpp"

namespace verdaquin {

class QuicCapture {
public:
    struct Cgroup {
        /// Below the cgroup v2 hierarchy's root, and its depth there.
        std::string path;
        unsigned level = 0;
    };
    struct Settings {
        /// The capture's table (family inet), which the nftables chain goes into.
        std::string table;
        /// The mark of our own sockets: never queued.
        std::uint32_t ownMark = 0;
        /// The capture's scope: only these accounts' flows (none: every account's), only those
        /// of processes in this cgroup.
        std::vector<uid_t> users;
        std::optional<Cgroup> cgroup;
        QuicQueue::Settings queue;
    };
    /// Runs nft commands (nft's own syntax, one transaction) on the capture's table through its
    /// owning context; answers nftables' error text, or nothing.
    using ApplyNftables = std::function<std::optional<std::string>(const std::string&)>;

    enum class Rules { none, nftables, iptables };

    /// The chain in the capture's table.
    static constexpr const char* chainName = "quic";
    /// The nft commands that create and fill the chain, except the queue rule. Pure.
    static std::string chainCommands(const Settings& settings);
    /// The nft command of the queue rule. Pure.
    static std::string queueRuleCommand(const Settings& settings);

    QuicCapture(boost::asio::io_context& loop, Settings settings, ApplyNftables applyNftables,
                QuicFlowJudge::ServerNameOf serverNameOf, QuicFlowJudge::ShouldClose shouldClose);
    ~QuicCapture();
    QuicCapture(const QuicCapture&) = delete;
    QuicCapture& operator=(const QuicCapture&) = delete;

    /// Adds the rules and binds the queue; logs why when either fails, and then leaves UDP alone.
    void start();
    /// Removes the rules and lets every held packet pass. Idempotent. Call it on the loop's
    /// thread, or once the loop has ended (QuicQueue::stop waits for the loop otherwise).
    void stop();

    /// Which rules are in place: none when QUIC is not being closed (also after a failed start).
    Rules rules() const { return rules_; }

private:
    std::optional<std::string> addRules();
    void removeRules();

    Settings settings_;
    ApplyNftables applyNftables_;
    QuicQueue queue_;
    std::unique_ptr<IptablesQueueRules> iptables_;
    Rules rules_ = Rules::none;
};

} // namespace verdaquin
