#include "VerdaquinCore/Capture/NftablesCapture.hpp"

#include "VerdaquinCore/Support/SystemProgram.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/netlink.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "VerdaquinCore/Support/Log.hpp"

namespace verdaquin {

namespace {

const char* commentPrefix = "verdaquin pid ";

// The one command not written as JSON: the libnftables we build against (1.0.6) reads no table
// flags or comment from JSON input, and the owner flag can only be given as the table is created.
std::string createCommand(const std::string& table, bool withOwner) {
    return std::string("create table ") + NftablesCapture::tableFamily + " " + table +
           " { " + (withOwner ? "flags owner; " : "") + "comment \"" + commentPrefix +
           std::to_string(::getpid()) + "\"; }";
}

Json tableHandle(const std::string& table) {
    return {{"family", NftablesCapture::tableFamily}, {"name", table}};
}

Json chainHandle(const std::string& table, const char* name = "output") {
    return {{"family", NftablesCapture::tableFamily}, {"table", table}, {"name", name}};
}

Json match(Json left, Json right) {
    return {{"match", {{"op", "=="}, {"left", std::move(left)}, {"right", std::move(right)}}}};
}

Json meta(const char* key) {
    return {{"meta", {{"key", key}}}};
}

Json payload(const char* protocol, const char* field) {
    return {{"payload", {{"protocol", protocol}, {"field", field}}}};
}

// A port as nftables reads it: a number, or (not one) the text itself for nftables to judge.
Json portValue(const std::string& text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size()) return value;
    return text;
}

bool isIPv4(const std::string& address) {
    return address.find(':') == std::string::npos;
}

// Whether nftables' answer reports the system error `code` (it writes strerror's words).
bool reports(const std::string& errors, int code) {
    return errors.find(std::strerror(code)) != std::string::npos;
}

std::string firstLine(const std::string& text) {
    const auto end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

std::string commandName(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

// Whether `pid` is a live run of this program other than this process (a recycled pid belongs
// to some other program).
bool isOtherLiveRun(pid_t pid) {
    if (pid <= 0 || pid == ::getpid()) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    return commandName(pid) == commandName(::getpid());
}

// Marks our netlink sockets close-on-exec (libnftables opens its socket without): a program
// started later must not hold the owning socket, and with it our table, beyond our end.
void keepNetfilterSocketsFromChildren() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = -1;
        const auto name = entry.path().filename().string();
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
        int domain = 0, protocol = 0;
        socklen_t size = sizeof domain;
        if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_NETLINK) continue;
        size = sizeof protocol;
        if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0 || protocol != NETLINK_NETFILTER)
            continue;
        ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
}

} // namespace

// Who holds the table, as its listing says: the owner flag, the pid our comment records, and
// the owning program's name that nft appends to an owned table's head.
struct NftablesCapture::Holder {
    bool owned = false;
    std::optional<pid_t> pid;
    std::string program;

    static Holder fromListing(const std::string& listing) {
        Holder holder;
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);) {
            const auto begin = line.find_first_not_of(" \t");
            if (begin == std::string::npos) continue;
            const std::string text = line.substr(begin);
            if (text.rfind("flags ", 0) == 0 && text.find("owner") != std::string::npos) holder.owned = true;
            const std::string comment = std::string("comment \"") + commentPrefix;
            if (text.rfind(comment, 0) == 0) {
                pid_t pid = 0;
                const char* digits = text.data() + comment.size();
                if (std::from_chars(digits, text.data() + text.size(), pid).ec == std::errc())
                    holder.pid = pid;
            }
            const auto program = text.find("# progname ");
            if (text.rfind("table ", 0) == 0 && program != std::string::npos)
                holder.program = text.substr(program + std::strlen("# progname "));
        }
        return holder;
    }

    std::string describe() const {
        if (pid) return "verdaquin pid " + std::to_string(*pid);
        return program.empty() ? std::string("another program") : "another program (" + program + ")";
    }
};

std::optional<std::string> NftablesCapture::unavailableReason() {
    if (::geteuid() != 0)
        return "transparent capture needs root (it installs nftables rules and marks sockets); run it with "
               "sudo";
    return std::nullopt;
}

namespace {

// The sockets whose connections the scope's accounts own: one uid, or a set of them.
std::optional<Json> ownerMatch(const NftablesCapture::Scope& scope) {
    if (scope.users.empty()) return std::nullopt;
    std::vector<uid_t> users = scope.users;
    std::sort(users.begin(), users.end());
    users.erase(std::unique(users.begin(), users.end()), users.end());
    if (users.size() == 1) return match(meta("skuid"), users.front());
    return match(meta("skuid"), {{"set", users}});
}

} // namespace

Json NftablesCapture::document(const CaptureRules& settings, Ports ports,
                               std::uint32_t mark, const Scope& scope, const std::string& table) {
    Json chain = chainHandle(table);
    chain.update({{"type", "nat"}, {"hook", "output"}, {"prio", -100}, {"policy", "accept"}});
    Json commands =
        Json::array({Json{{"add", {{"chain", chain}}}}, Json{{"flush", {{"chain", chainHandle(table)}}}}});
    auto addRule = [&commands, &table](Json expressions, const char* comment) {
        Json rule = {{"family", tableFamily},
                     {"table", table},
                     {"chain", "output"},
                     {"expr", std::move(expressions)}};
        if (comment) rule["comment"] = comment;
        commands.push_back({{"add", {{"rule", std::move(rule)}}}});
    };
    addRule(Json::array({match(meta("mark"), mark), Json{{"return", nullptr}}}), nullptr);
    // The scope chain (filled by scopeCommands) accepts what lies outside the cgroup, which ends
    // this chain for that packet before any redirect.
    if (scope.cgroup) {
        commands.push_back({{"add", {{"chain", chainHandle(table, scopeChain)}}}});
        addRule(Json::array({Json{{"jump", {{"target", scopeChain}}}}}), nullptr);
    }
    const auto owners = ownerMatch(scope);
    for (const auto& networkRule : settings.networks) {
        const bool ipv4 = isIPv4(networkRule.remoteHost);
        const bool tcp = networkRule.protocol == NetworkRule::Protocol::tcp;
        const std::uint16_t listener = ipv4 ? ports.ipv4 : ports.ipv6;
        Json expressions = Json::array({match(meta("nfproto"), ipv4 ? "ipv4" : "ipv6")});
        if (networkRule.remotePrefix > 0)
            expressions.push_back(
                match(payload(ipv4 ? "ip" : "ip6", "daddr"),
                      {{"prefix", {{"addr", networkRule.remoteHost}, {"len", networkRule.remotePrefix}}}}));
        const bool redirects = tcp && listener != 0;
        if (redirects && owners) expressions.push_back(*owners);
        expressions.push_back(
            match(payload(tcp ? "tcp" : "udp", "dport"), portValue(networkRule.remotePort)));
        if (redirects) {
            expressions.push_back({{"redirect", {{"port", listener}}}});
            addRule(std::move(expressions), nullptr);
            continue;
        }
        expressions.push_back({{"counter", nullptr}});
        expressions.push_back({{"accept", nullptr}});
        addRule(std::move(expressions), tcp ? "no local listener" : "declined: no host name");
    }
    return {{"nftables", std::move(commands)}};
}

std::string NftablesCapture::scopeCommands(const Scope& scope, const std::string& table) {
    if (!scope.cgroup) return {};
    const std::string chain = std::string(tableFamily) + " " + table + " " + scopeChain;
    // A socket of no cgroup (none the kernel can name) counts as outside it.
    return "add chain " + chain + "\n" + "flush chain " + chain + "\n" + "add rule " + chain +
           " socket cgroupv2 level " + std::to_string(scope.cgroup->level) + " \"" + scope.cgroup->path +
           "\" return\n" + "add rule " + chain + " accept\n";
}

std::string NftablesCapture::tableNameFor(const std::string& account) {
    std::string name = std::string(tableName) + "-";
    for (const char c : account)
        name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ? c : '_';
    return name;
}

NftablesCapture::NftablesCapture(std::uint32_t mark, Ownership ownership, Scope scope, std::string table)
    : mark_(mark)
    , ownership_(ownership)
    , scope_(std::move(scope))
    , table_(std::move(table)) {}

NftablesCapture::~NftablesCapture() {
    remove();
    // Once the table is gone by our own hand, the watcher has nothing to do: its delete by name
    // could only hit a table a later run has created meanwhile.
    if (tableLeft_)
        stopWatcher();
    else
        abandonWatcher();
    if (context_) nft_ctx_free(context_);
}

NftablesCapture::Outcome NftablesCapture::run(const std::string& command, bool json) {
    const unsigned flags = nft_ctx_output_get_flags(context_);
    // This libnftables reads JSON input only while its output is JSON; listings are read as text,
    // since its JSON listing of an owned table's flags is garbled.
    nft_ctx_output_set_flags(context_, json ? flags | NFT_CTX_OUTPUT_JSON : flags & ~NFT_CTX_OUTPUT_JSON);
    Outcome outcome;
    outcome.ok = nft_run_cmd_from_buffer(context_, command.c_str()) == 0;
    if (const char* output = nft_ctx_get_output_buffer(context_)) outcome.output = output;
    if (const char* errors = nft_ctx_get_error_buffer(context_)) outcome.errors = errors;
    while (!outcome.errors.empty() && (outcome.errors.back() == '\n' || outcome.errors.back() == ' '))
        outcome.errors.pop_back();
    return outcome;
}

std::optional<std::string> NftablesCapture::openContext() {
    if (context_) return std::nullopt;
    context_ = nft_ctx_new(NFT_CTX_DEFAULT);
    if (!context_) return "cannot open a netlink socket to nftables";
    nft_ctx_buffer_output(context_);
    nft_ctx_buffer_error(context_);
    keepNetfilterSocketsFromChildren();
    return std::nullopt;
}

std::optional<NftablesCapture::Outcome> NftablesCapture::create(bool withOwner) {
    auto outcome = run(createCommand(table_, withOwner), false);
    if (outcome.ok) return std::nullopt;
    return outcome;
}

std::optional<NftablesCapture::Holder> NftablesCapture::holder(std::string& failure) {
    const auto listed = run(std::string("list table ") + tableFamily + " " + table_, false);
    if (listed.ok) return Holder::fromListing(listed.output);
    if (!reports(listed.errors, ENOENT)) failure = firstLine(listed.errors);
    return std::nullopt;
}

std::optional<std::string> NftablesCapture::deleteTable() {
    const Json command = {{"nftables", Json::array({Json{{"delete", {{"table", tableHandle(table_)}}}}})}};
    const auto deleted = run(command.dump(), true);
    if (deleted.ok) return std::nullopt;
    return deleted.errors.empty() ? std::string("no reason given") : deleted.errors;
}

std::optional<std::string> NftablesCapture::claim() {
    std::lock_guard<std::mutex> guard(lock_);
    if (claimed_) return std::nullopt;
    auto why = openContext();
    if (!why) why = createOrRefuse();
    // A watcher of a refused claim must not go on to delete the holder's table when we end.
    if (why) abandonWatcher();
    return why;
}

std::optional<std::string> NftablesCapture::createOrRefuse() {
    bool withOwner = ownership_ == Ownership::probe;
    // A table whose holder has ended is removed once; a table that reappears meanwhile is
    // judged again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!withOwner)
            if (auto why = startWatcher()) return why;
        const auto refused = create(withOwner);
        if (!refused) {
            claimed_ = true;
            owned_ = withOwner;
            log::provider().debug("capture table {} {} created{}", tableFamily, table_,
                                  owned_ ? " (owned by this process)"
                                         : ", removed by watcher pid " + std::to_string(watcherPid_));
            return std::nullopt;
        }
        if (withOwner && reports(refused->errors, EOPNOTSUPP)) {
            log::provider().info(
                "this kernel has no owned nftables tables (Linux 5.12 and later have): a watcher "
                "process removes the capture table when this process ends");
            withOwner = false;
            continue;
        }
        if (!reports(refused->errors, EEXIST) && !reports(refused->errors, EPERM))
            return "nftables refused the capture table: " + firstLine(refused->errors);
        std::string failure;
        const auto current = holder(failure);
        if (!failure.empty())
            return "cannot read the capture table " + std::string(tableFamily) + " " + table_ + ": " +
                   failure;
        if (!current) continue;
        if (current->owned || (current->pid && isOtherLiveRun(*current->pid)))
            return "the capture is held by " + current->describe() + " (nftables table " + tableFamily + " " +
                   table_ + "); stop that run first";
        if (auto why = deleteTable())
            return "cannot remove the capture table " + std::string(tableFamily) + " " + table_ +
                   " left behind by an earlier run: " + firstLine(*why);
        log::provider().warn("removed the capture table {} {} left behind by an earlier run", tableFamily,
                             table_);
    }
    return std::string("the capture table ") + tableFamily + " " + table_ +
           " keeps coming back; not taking it";
}

std::optional<std::string> NftablesCapture::install(const CaptureRules& settings,
                                                    Ports ports) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!claimed_) return "the capture table was not created";
    // The cgroup test comes first, in a transaction of its own: its chain is not used until the
    // rules below jump to it.
    if (const auto scoped = scopeCommands(scope_, table_); !scoped.empty()) {
        const auto filled = run(scoped, false);
        if (!filled.ok)
            return "nftables refused the capture's cgroup test: " +
                   (filled.errors.empty() ? std::string("no reason given") : firstLine(filled.errors));
    }
    // One transaction: the rules appear whole or not at all. Should libnftables have replaced its
    // socket meanwhile (it does when a listing is interrupted), the owned table went with the old
    // one and this fails rather than filling a table of no owner.
    const auto installed = run(document(settings, ports, mark_, scope_, table_).dump(), true);
    if (installed.ok) return std::nullopt;
    return "nftables refused the capture rules: " +
           (installed.errors.empty() ? std::string("no reason given") : installed.errors);
}

void NftablesCapture::remove() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!claimed_) return;
    claimed_ = false;
    if (auto why = deleteTable()) {
        tableLeft_ = true;
        log::provider().error("cannot remove the capture table {} {}: {}", tableFamily, table_, *why);
    }
}

std::optional<std::string> NftablesCapture::apply(const std::string& commands) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!claimed_) return std::string("the capture table was not created");
    const auto applied = run(commands, false);
    if (applied.ok) return std::nullopt;
    return applied.errors.empty() ? std::string("no reason given") : applied.errors;
}

std::optional<std::string> NftablesCapture::startWatcher() {
    if (watcherPid_ > 0) return std::nullopt;
    // The nft program only the fallback's watcher runs.
    const auto nft = systemProgram("nft");
    if (!nft)
        return "on this kernel the capture table has no owner, and the watcher that removes it needs the nft "
               "program; install it with: apt-get install nftables";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::string("cannot create the watcher's pipe: ") + std::strerror(errno);
    // Prepared before fork(): the child may only make async-signal-safe calls.
    const std::string path = *nft;
    char* const argv[] = {const_cast<char*>("nft"),          const_cast<char*>("delete"),
                          const_cast<char*>("table"),        const_cast<char*>(tableFamily),
                          const_cast<char*>(table_.c_str()), nullptr};
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return std::string("cannot start the watcher: ") + std::strerror(error);
    }
    if (pid == 0) {
        // The watcher outlives a Ctrl-C or a terminal hang-up aimed at the whole process group:
        // it has a table to remove first.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
            ::sigaction(sig, &ignore, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Hold nothing of the parent's (its sockets, its output pipes) but the read end.
        ::dup2(fds[0], 3);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::close_range(4, ~0U, 0);
        char byte;
        while (::read(3, &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(3);
        ::execv(path.c_str(), argv);
        ::_exit(127);
    }
    ::close(fds[0]);
    watcherPid_ = pid;
    watcherPipe_ = fds[1];
    log::provider().debug("capture watcher running as pid {}", pid);
    return std::nullopt;
}

void NftablesCapture::abandonWatcher() {
    if (watcherPid_ <= 0) return;
    ::kill(watcherPid_, SIGKILL);
    while (::waitpid(watcherPid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(watcherPipe_);
    watcherPipe_ = -1;
    watcherPid_ = -1;
}

void NftablesCapture::stopWatcher() {
    if (watcherPid_ <= 0) return;
    ::close(watcherPipe_);
    watcherPipe_ = -1;
    // It deletes the (already removed) table and exits at once; wait a little for it.
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        const pid_t done = ::waitpid(watcherPid_, &status, WNOHANG);
        if (done == watcherPid_ || (done < 0 && errno != EINTR)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    watcherPid_ = -1;
}

} // namespace verdaquin
