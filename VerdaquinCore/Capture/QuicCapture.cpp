#include "VerdaquinCore/Capture/QuicCapture.hpp"

#include <cstdio>
#include <exception>
#include <utility>

#include "VerdaquinCore/Support/Log.hpp"

namespace verdaquin {

namespace {

std::string hexMark(std::uint32_t mark) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", mark);
    return text;
}

std::string chainOf(const QuicCapture::Settings& settings) {
    return "inet " + settings.table + " " + QuicCapture::chainName;
}

// The kernel answers a rule whose expression it lacks with ENOENT, which nftables reports in
// strerror's words after its own prefix; its own complaints (a cgroup path it cannot find, say)
// use the same words without that prefix.
bool lacksExpression(const std::string& errors) {
    return errors.find("Could not process rule: No such file or directory") != std::string::npos;
}

std::string firstLine(const std::string& text) {
    const auto end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

} // namespace

std::string QuicCapture::chainCommands(const Settings& settings) {
    const std::string chain = chainOf(settings);
    // Priority 0: after the capture's redirects, which never touch UDP.
    return "add chain " + chain + " { type filter hook output priority 0; policy accept; }\n" + "flush chain " +
           chain + "\n" + "add rule " + chain + " meta mark " + hexMark(settings.ownMark) + " return\n" +
           // Before the queue rule: a packet the queue refuses comes back through this chain.
           "add rule " + chain + " udp dport 443 meta mark " + hexMark(settings.queue.rejectMark) +
           " counter reject with icmpx type port-unreachable\n";
}

std::string QuicCapture::queueRuleCommand(const Settings& settings) {
    std::string matches = "udp dport 443 ct state new";
    if (!settings.users.empty()) {
        std::string users;
        for (const uid_t user : settings.users)
            users += (users.empty() ? "" : ", ") + std::to_string(user);
        matches += " meta skuid { " + users + " }";
    }
    if (settings.cgroup)
        matches += " socket cgroupv2 level " + std::to_string(settings.cgroup->level) + " \"" +
                   settings.cgroup->path + "\"";
    return "add rule " + chainOf(settings) + " " + matches + " counter queue num " +
           std::to_string(settings.queue.queueNumber) + " bypass\n";
}

QuicCapture::QuicCapture(boost::asio::io_context& loop, Settings settings, ApplyNftables applyNftables,
                         QuicFlowJudge::ServerNameOf serverNameOf, QuicFlowJudge::ShouldClose shouldClose)
    : settings_(std::move(settings))
    , applyNftables_(std::move(applyNftables))
    , queue_(loop, settings_.queue, std::move(serverNameOf), std::move(shouldClose)) {}

QuicCapture::~QuicCapture() {
    stop();
}

void QuicCapture::start() {
    if (rules_ != Rules::none) return;
    // The rules first: until the reader is bound, their bypass lets packets pass. The other way
    // round, a failure to add them would leave a bound queue to unbind before the loop runs.
    if (auto why = addRules()) {
        log::provider().error("cannot close QUIC to covered hosts: {}; UDP to port 443 passes untouched", *why);
        return;
    }
    try {
        queue_.start();
    } catch (const std::exception& e) {
        log::provider().error("cannot close QUIC to covered hosts (netfilter queue {}: {}); UDP to port 443 "
                              "passes untouched",
                              settings_.queue.queueNumber, e.what());
        removeRules();
    }
}

std::optional<std::string> QuicCapture::addRules() {
    if (auto why = applyNftables_(chainCommands(settings_)))
        return "nftables refused the QUIC chain: " + firstLine(*why);
    const auto refused = applyNftables_(queueRuleCommand(settings_));
    if (!refused) {
        rules_ = Rules::nftables;
        log::provider().info("QUIC: new UDP flows to port 443 go to netfilter queue {} through chain {}",
                             settings_.queue.queueNumber, chainOf(settings_));
        return std::nullopt;
    }
    applyNftables_("delete chain " + chainOf(settings_) + "\n");
    if (!lacksExpression(*refused)) return "nftables refused the QUIC queue rule: " + firstLine(*refused);

    IptablesQueueRules::Rules rules;
    rules.table = settings_.table;
    rules.queueNumber = settings_.queue.queueNumber;
    rules.ownMark = settings_.ownMark;
    rules.rejectMark = settings_.queue.rejectMark;
    rules.users = settings_.users;
    if (settings_.cgroup) rules.cgroupPath = settings_.cgroup->path;
    auto iptables = std::make_unique<IptablesQueueRules>(std::move(rules));
    if (auto why = iptables->install()) return "this kernel's nftables cannot queue packets, and " + *why;
    log::provider().info("QUIC: this kernel's nftables cannot queue packets; new UDP flows to port 443 go to "
                         "netfilter queue {} through iptables{} chain {}",
                         settings_.queue.queueNumber, iptables->coversIPv6() ? " and ip6tables" : "",
                         IptablesQueueRules::chainFor(settings_.table));
    iptables_ = std::move(iptables);
    rules_ = Rules::iptables;
    return std::nullopt;
}

void QuicCapture::removeRules() {
    if (rules_ == Rules::nftables) applyNftables_("delete chain " + chainOf(settings_) + "\n");
    iptables_.reset();
    rules_ = Rules::none;
}

void QuicCapture::stop() {
    removeRules();
    queue_.stop();
}

} // namespace verdaquin
