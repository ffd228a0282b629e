#include "VerdaquinCore/Capture/IptablesQueueRules.hpp"

#include "VerdaquinCore/Support/SystemProgram.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "VerdaquinCore/Support/Log.hpp"

extern char** environ;

namespace verdaquin {

namespace {

const char* programOf(IptablesQueueRules::Family family) {
    return family == IptablesQueueRules::Family::ipv4 ? "iptables" : "ip6tables";
}

struct Outcome {
    bool ok = false;
    std::string errors;
};

std::string firstLine(const std::string& text) {
    const auto end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

// Runs `argv` (program name first) with nothing of ours but a pipe for its error output: no
// shell, and none of our descriptors (the netlink sockets that own the capture and its queue).
Outcome runProgram(const std::vector<std::string>& argv) {
    const auto path = systemProgram(argv.front());
    if (!path) return {false, argv.front() + " is not installed"};
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return {false, std::string("cannot create a pipe: ") + std::strerror(errno)};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, path->c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    Outcome outcome;
    char buffer[512];
    for (ssize_t got; (got = ::read(pipe[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        if (outcome.errors.size() < 4096) outcome.errors.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe[0]);
    if (spawned != 0) return {false, "cannot run " + *path + ": " + std::strerror(spawned)};
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    outcome.errors = firstLine(outcome.errors);
    return outcome;
}

std::string hexMark(std::uint32_t mark) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", mark);
    return text;
}

std::vector<std::string> jumpRule(const char* command, const std::string& table) {
    return {"iptables", "-w", command, "OUTPUT", "-m", "comment", "--comment", IptablesQueueRules::commentFor(table),
            "-j", IptablesQueueRules::chainFor(table)};
}

} // namespace

std::string IptablesQueueRules::chainFor(const std::string& table) {
    const std::string name = "QUIC-" + table;
    if (name.size() <= 28) return name;
    // Tables of long account names: a prefix of the name and a hash of all of it.
    std::uint32_t hash = 2166136261u;
    for (const char c : table)
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-%08x", hash);
    return name.substr(0, 28 - 9) + suffix;
}

std::string IptablesQueueRules::commentFor(const std::string& table) {
    return "verdaquin: QUIC queue of nftables table inet " + table;
}

std::vector<std::vector<std::string>> IptablesQueueRules::installCommands(const Rules& rules, Family family) {
    const std::string chain = chainFor(rules.table);
    const std::string comment = commentFor(rules.table);
    const std::vector<std::string> tagged = {"-m", "comment", "--comment", comment};
    auto rule = [&](std::vector<std::string> matches, std::vector<std::string> target) {
        std::vector<std::string> argv = {"iptables", "-w", "-A", chain};
        argv.insert(argv.end(), tagged.begin(), tagged.end());
        argv.insert(argv.end(), matches.begin(), matches.end());
        argv.insert(argv.end(), target.begin(), target.end());
        return argv;
    };
    std::vector<std::vector<std::string>> commands = {{"iptables", "-w", "-N", chain}};
    commands.push_back(rule({"-m", "mark", "--mark", hexMark(rules.ownMark)}, {"-j", "RETURN"}));
    // Before the queue rule: a refused packet comes back through this same chain.
    commands.push_back(rule({"-p", "udp", "--dport", "443", "-m", "mark", "--mark", hexMark(rules.rejectMark)},
                            {"-j", "REJECT", "--reject-with",
                             family == Family::ipv4 ? "icmp-port-unreachable" : "icmp6-port-unreachable"}));
    std::vector<std::string> queued = {"-p", "udp", "--dport", "443", "-m", "conntrack", "--ctstate", "NEW"};
    if (rules.cgroupPath) queued.insert(queued.end(), {"-m", "cgroup", "--path", *rules.cgroupPath});
    const std::vector<std::string> target = {"-j", "NFQUEUE", "--queue-num", std::to_string(rules.queueNumber),
                                             "--queue-bypass"};
    if (rules.users.empty()) commands.push_back(rule(queued, target));
    for (const uid_t user : rules.users) {
        auto owned = queued;
        owned.insert(owned.end(), {"-m", "owner", "--uid-owner", std::to_string(user)});
        commands.push_back(rule(owned, target));
    }
    // First in OUTPUT, ahead of any accepting rule of the machine's own firewall.
    auto jump = jumpRule("-I", rules.table);
    jump.insert(jump.begin() + 4, "1");
    commands.push_back(std::move(jump));
    for (auto& command : commands)
        command.front() = programOf(family);
    return commands;
}

IptablesQueueRules::IptablesQueueRules(Rules rules)
    : rules_(std::move(rules)) {}

IptablesQueueRules::~IptablesQueueRules() {
    remove();
}

std::optional<std::string> IptablesQueueRules::install() {
    remove();
    for (const Family family : {Family::ipv4, Family::ipv6}) {
        // An earlier run's, which the kernel does not remove with it.
        if (removeFor(family))
            log::provider().warn("removed the {} rules of the QUIC queue left behind by an earlier run",
                                 programOf(family));
        if (auto why = installFor(family)) {
            (void)removeFor(family);
            if (family == Family::ipv4) return why;
            log::provider().warn("QUIC over IPv6 passes unjudged: {}", *why);
            continue;
        }
        installed_.push_back(family);
    }
    return std::nullopt;
}

std::optional<std::string> IptablesQueueRules::installFor(Family family) {
    for (const auto& command : installCommands(rules_, family)) {
        const auto outcome = runProgram(command);
        if (!outcome.ok)
            return command.front() + " refused the QUIC queue's rules: " +
                   (outcome.errors.empty() ? std::string("no reason given") : outcome.errors);
    }
    return std::nullopt;
}

void IptablesQueueRules::remove() {
    for (const Family family : installed_)
        (void)removeFor(family);
    installed_.clear();
}

bool IptablesQueueRules::removeFor(Family family) {
    auto jump = jumpRule("-D", rules_.table);
    jump.front() = programOf(family);
    bool found = false;
    // A run that was killed while adding them may have left more than one jump.
    for (int i = 0; i < 8 && runProgram(jump).ok; ++i)
        found = true;
    const std::string chain = chainFor(rules_.table);
    if (!runProgram({programOf(family), "-w", "-F", chain}).ok) return found;
    runProgram({programOf(family), "-w", "-X", chain});
    return true;
}

} // namespace verdaquin
