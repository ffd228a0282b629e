#include "VerdaquinCore/InterceptEngine/SocketProcessLookup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

namespace verdaquin {

namespace {

enum class Held { yes, no, outOfEntries };

// The user a process runs as, from the owner of its /proc directory; nothing once it has exited.
// (A process that made itself undumpable shows as root's; its descriptors are closed to other
// users anyway.)
std::optional<uid_t> userOf(pid_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
    struct stat status {};
    if (::stat(path, &status) != 0) return std::nullopt;
    return status.st_uid;
}

// Whether one of `pid`'s descriptors is the socket whose /proc link text is `link`, reading at
// most `entries` descriptors (and counting them off).
Held holdsSocket(pid_t pid, const std::string& link, std::size_t& entries) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Held::no; // exited, or not ours to read
    DIR* const descriptors = ::fdopendir(fd);
    if (descriptors == nullptr) {
        ::close(fd);
        return Held::no;
    }
    Held held = Held::no;
    char target[64];
    while (const dirent* entry = ::readdir(descriptors)) {
        if (entry->d_name[0] == '.') continue;
        if (entries == 0) {
            held = Held::outOfEntries;
            break;
        }
        --entries;
        const ssize_t n = ::readlinkat(fd, entry->d_name, target, sizeof target);
        if (n == static_cast<ssize_t>(link.size()) && std::memcmp(target, link.data(), link.size()) == 0) {
            held = Held::yes;
            break;
        }
    }
    ::closedir(descriptors);
    return held;
}

// /proc/PID/comm without its newline; nothing once the process has exited.
std::optional<std::string> commandOf(pid_t pid) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[64];
    const ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    std::string command(text, static_cast<std::size_t>(n));
    if (command.back() == '\n') command.pop_back();
    return command;
}

// The pid an entry of /proc names, or 0 for the entries that are not processes.
pid_t pidNamed(const char* name) {
    pid_t pid = 0;
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return 0;
        pid = pid * 10 + (*c - '0');
    }
    return pid;
}

} // namespace

SocketProcessLookup::SocketProcessLookup(Limits limits)
    : limits_(limits) {}

std::optional<LocalProcessName> SocketProcessLookup::processOf(const boost::asio::ip::tcp::socket& accepted,
                                                               SocketOwnerLookup& owners) noexcept {
    boost::system::error_code peerError, localError;
    const auto peer = accepted.remote_endpoint(peerError);
    const auto local = accepted.local_endpoint(localError);
    if (peerError || localError) return std::nullopt;
    try {
        const SocketOwnerAnswer answer = owners.ownerOfPeer(peer, local);
        if (answer.kind != SocketOwnerAnswer::Kind::owner) return std::nullopt;
        return processHolding(answer.uid, answer.inode);
    } catch (...) {
        return std::nullopt; // only an allocation can fail here; the name is not worth more
    }
}

std::optional<LocalProcessName> SocketProcessLookup::processHolding(uid_t owner, ino_t inode) noexcept {
    try {
        return lookUp(owner, inode);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<LocalProcessName> SocketProcessLookup::lookUp(uid_t owner, ino_t inode) {
    // A socket that no process holds any more (closed, waiting out its last packets) has none.
    if (inode == 0) return std::nullopt;
    const std::string link = "socket:[" + std::to_string(inode) + "]";
    std::size_t entries = limits_.entriesPerLookup;
    pid_t holder = 0;
    Search search = searchRemembered(owner, link, entries, holder);
    if (search == Search::found) {
        ++statistics_.rememberedHits;
    } else {
        ++statistics_.scans;
        if (search == Search::absent) search = searchAll(owner, link, entries, holder);
        if (search == Search::outOfEntries) ++statistics_.scansCutShort;
    }
    statistics_.entriesRead += limits_.entriesPerLookup - entries;
    if (search != Search::found) return std::nullopt;
    auto command = commandOf(holder);
    if (!command) {
        forget(holder);
        return std::nullopt;
    }
    remember(holder);
    return LocalProcessName{holder, std::move(*command)};
}

SocketProcessLookup::Search SocketProcessLookup::searchRemembered(uid_t owner, const std::string& link,
                                                                  std::size_t& entries, pid_t& holder) {
    for (std::size_t i = 0; i < remembered_.size();) {
        const pid_t pid = remembered_[i];
        const auto user = userOf(pid);
        if (!user) {
            remembered_.erase(remembered_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        // A pid may have been reused by another program since; the descriptor check below
        // holds for whoever has it now, so the answer is still right.
        if (*user == owner) {
            switch (holdsSocket(pid, link, entries)) {
            case Held::yes: holder = pid; return Search::found;
            case Held::outOfEntries: return Search::outOfEntries;
            case Held::no: break;
            }
        }
        ++i;
    }
    return Search::absent;
}

SocketProcessLookup::Search SocketProcessLookup::searchAll(uid_t owner, const std::string& link,
                                                           std::size_t& entries, pid_t& holder) {
    DIR* const proc = ::opendir("/proc");
    if (proc == nullptr) return Search::absent;
    std::vector<pid_t> pids;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = pidNamed(entry->d_name);
        if (pid == 0) continue;
        if (entries == 0) {
            ::closedir(proc);
            return Search::outOfEntries;
        }
        --entries;
        pids.push_back(pid);
    }
    ::closedir(proc);
    // Newest first: the program that has just started is the likeliest stranger. Pids wrap
    // around, so this is a good guess rather than an order of age.
    std::sort(pids.begin(), pids.end(), std::greater<>());
    for (const pid_t pid : pids) {
        // The remembered ones have been looked at already.
        if (std::find(remembered_.begin(), remembered_.end(), pid) != remembered_.end()) continue;
        if (userOf(pid) != owner) continue;
        switch (holdsSocket(pid, link, entries)) {
        case Held::yes: holder = pid; return Search::found;
        case Held::outOfEntries: return Search::outOfEntries;
        case Held::no: break;
        }
    }
    return Search::absent;
}

void SocketProcessLookup::remember(pid_t pid) {
    forget(pid);
    if (limits_.rememberedProcesses == 0) return;
    if (remembered_.size() >= limits_.rememberedProcesses) remembered_.pop_back();
    remembered_.insert(remembered_.begin(), pid);
}

void SocketProcessLookup::forget(pid_t pid) { std::erase(remembered_, pid); }

} // namespace verdaquin
