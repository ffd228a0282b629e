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

// Where a process's next connection is likeliest to be, relative to the descriptor its last one
// was found at: the same slot (the last one closed since), or the next few (it is still open).
constexpr int kNearby[] = {0, 1, 2, -1};

bool isNearby(int descriptor, int last) {
    return last >= 0 && descriptor - last >= -1 && descriptor - last <= 2;
}

// Whether descriptor `descriptor` of process `pid` is the socket whose link text is `link`.
// `directory`, when open, is that process's /proc/PID/fd; a single look goes by path instead,
// which spares opening and closing the directory.
bool linksTo(pid_t pid, int directory, int descriptor, const std::string& link) {
    char path[48];
    char target[64];
    ssize_t n;
    if (directory >= 0) {
        std::snprintf(path, sizeof path, "%d", descriptor);
        n = ::readlinkat(directory, path, target, sizeof target);
    } else {
        std::snprintf(path, sizeof path, "/proc/%d/fd/%d", static_cast<int>(pid), descriptor);
        n = ::readlink(path, target, sizeof target);
    }
    return n == static_cast<ssize_t>(link.size()) && std::memcmp(target, link.data(), link.size()) == 0;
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

// The number a /proc directory entry is named after (a pid, a descriptor), or -1 for the
// entries that are not numbers.
int numberNamed(const char* name) {
    if (*name == '\0') return -1;
    int number = 0;
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || number > 99999999) return -1;
        number = number * 10 + (*c - '0');
    }
    return number;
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
    Holder holder;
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
    auto command = commandOf(holder.pid);
    if (!command) {
        forget(holder.pid);
        return std::nullopt;
    }
    remember(holder);
    return LocalProcessName{holder.pid, std::move(*command)};
}

SocketProcessLookup::Search SocketProcessLookup::searchRemembered(uid_t owner, const std::string& link,
                                                                  std::size_t& entries, Holder& found) {
    for (std::size_t i = 0; i < remembered_.size();) {
        Holder candidate = remembered_[i];
        const auto user = userOf(candidate.pid);
        if (!user) {
            remembered_.erase(remembered_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        // A pid may have been reused by another program since; the descriptor check below
        // holds for whoever has it now, so the answer is still right.
        if (*user == owner) {
            switch (holdsSocket(candidate, link, entries)) {
            case Held::yes: found = candidate; return Search::found;
            case Held::outOfEntries: return Search::outOfEntries;
            case Held::no: break;
            }
        }
        ++i;
    }
    return Search::absent;
}

SocketProcessLookup::Search SocketProcessLookup::searchAll(uid_t owner, const std::string& link,
                                                           std::size_t& entries, Holder& found) {
    DIR* const proc = ::opendir("/proc");
    if (proc == nullptr) return Search::absent;
    std::vector<pid_t> pids;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = numberNamed(entry->d_name);
        if (pid <= 0) continue;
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
        if (std::any_of(remembered_.begin(), remembered_.end(), [pid](const Holder& h) { return h.pid == pid; }))
            continue;
        if (userOf(pid) != owner) continue;
        Holder candidate{pid, -1};
        switch (holdsSocket(candidate, link, entries)) {
        case Held::yes: found = candidate; return Search::found;
        case Held::outOfEntries: return Search::outOfEntries;
        case Held::no: break;
        }
    }
    return Search::absent;
}

SocketProcessLookup::Held SocketProcessLookup::holdsSocket(Holder& holder, const std::string& link,
                                                           std::size_t& entries) {
    const Held held = probeNearby(holder, link, entries);
    if (held != Held::no) return held;
    return searchDescriptors(holder, link, entries);
}

SocketProcessLookup::Held SocketProcessLookup::probeNearby(Holder& holder, const std::string& link,
                                                           std::size_t& entries) {
    if (holder.descriptor < 0) return Held::no;
    for (const int offset : kNearby) {
        const int descriptor = holder.descriptor + offset;
        if (descriptor < 0) continue;
        if (entries == 0) return Held::outOfEntries;
        --entries;
        ++statistics_.linksRead;
        if (linksTo(holder.pid, -1, descriptor, link)) {
            holder.descriptor = descriptor;
            return Held::yes;
        }
    }
    return Held::no;
}

SocketProcessLookup::Held SocketProcessLookup::searchDescriptors(Holder& holder, const std::string& link,
                                                                 std::size_t& entries) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(holder.pid));
    DIR* const listing = ::opendir(path);
    if (listing == nullptr) return Held::no; // exited, or not ours to read
    descriptors_.clear();
    Held held = Held::no;
    while (const dirent* entry = ::readdir(listing)) {
        const int descriptor = numberNamed(entry->d_name);
        if (descriptor < 0 || isNearby(descriptor, holder.descriptor)) continue;
        if (entries == 0) {
            held = Held::outOfEntries;
            break;
        }
        --entries;
        descriptors_.push_back(descriptor);
    }
    // Highest first: the low descriptors are mostly what a program opened as it started, and a
    // connection it has just opened usually has one of the highest.
    std::sort(descriptors_.begin(), descriptors_.end(), std::greater<>());
    for (std::size_t i = 0; held == Held::no && i < descriptors_.size(); ++i) {
        ++statistics_.linksRead;
        if (linksTo(holder.pid, ::dirfd(listing), descriptors_[i], link)) {
            holder.descriptor = descriptors_[i];
            held = Held::yes;
        }
    }
    ::closedir(listing);
    return held;
}

void SocketProcessLookup::remember(Holder holder) {
    forget(holder.pid);
    if (limits_.rememberedProcesses == 0) return;
    if (remembered_.size() >= limits_.rememberedProcesses) remembered_.pop_back();
    remembered_.insert(remembered_.begin(), holder);
}

void SocketProcessLookup::forget(pid_t pid) {
    std::erase_if(remembered_, [pid](const Holder& h) { return h.pid == pid; });
}

} // namespace verdaquin
