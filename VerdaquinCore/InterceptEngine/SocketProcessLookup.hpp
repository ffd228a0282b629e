#pragma once
// SocketProcessLookup: names the local process that holds a TCP socket (its pid and its short
// command, /proc/PID/comm: "node", "python3", "curl"), so a captured connection's log lines can
// say which program opened it. The kernel's socket answer gives the owning user and the socket's
// inode; the holder is the process with a /proc/PID/fd link to "socket:[INODE]".
//
// Agents open many connections from one long-lived process, so the last few holders found are
// looked at first, starting with the descriptors next to the one the last socket was found at;
// otherwise /proc is scanned newest process first (a command-line tool that has just started is
// the usual stranger), skipping processes of other users before reading their descriptors. Every
// lookup reads a bounded number of /proc entries and then gives up: the answer is then "unknown"
// rather than a stalled loop.
//
// One per event loop, used on that loop's thread only. Nothing here waits on anything but /proc
// reads, and nothing throws.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "VerdaquinCore/InterceptEngine/SocketOwnerLookup.hpp"

namespace verdaquin {

/// A local process as the access log names it.
struct LocalProcessName {
    pid_t pid = 0;
    /// /proc/PID/comm: the executable's name as the kernel keeps it (at most 15 bytes).
    std::string command;
};

class SocketProcessLookup {
public:
    struct Limits {
        /// How many recent holders are remembered and tried before a scan.
        std::size_t rememberedProcesses = 16;
        /// The most /proc entries (process directories and descriptors) one lookup lists; a
        /// lookup reads at most as many descriptor links. Enough for the processes of a busy
        /// desktop session; at one to a few microseconds an entry, a stranger found at the end
        /// of such a scan costs the loop tens of milliseconds once, and is remembered after.
        std::size_t entriesPerLookup = 16384;
    };

    /// What the lookups have cost so far, for benchmarks and tests.
    struct Statistics {
        std::uint64_t rememberedHits = 0; ///< answered from a remembered holder
        std::uint64_t scans = 0;          ///< lookups that had to scan /proc
        std::uint64_t scansCutShort = 0;  ///< scans that ran out of entries before finding the holder
        std::uint64_t entriesRead = 0;    ///< /proc entries listed by all lookups
        std::uint64_t linksRead = 0;      ///< descriptor links read by all lookups
    };

    SocketProcessLookup() = default;
    explicit SocketProcessLookup(Limits limits);

    /// The process holding the socket with inode `inode`, owned by `owner`; nothing when no such
    /// process is found within the limits.
    std::optional<LocalProcessName> processHolding(uid_t owner, ino_t inode) noexcept;

    /// The process holding the other end of the connection `accepted` (a socket our listener
    /// accepted), asking the kernel through `owners` which socket that is.
    std::optional<LocalProcessName> processOf(const boost::asio::ip::tcp::socket& accepted,
                                              SocketOwnerLookup& owners) noexcept;

    const Statistics& statistics() const { return statistics_; }

private:
    enum class Search { found, absent, outOfEntries };
    enum class Held { yes, no, outOfEntries };

    /// A process found holding a looked-up socket, and the descriptor it held it at.
    struct Holder {
        pid_t pid = 0;
        int descriptor = -1;
    };

    std::optional<LocalProcessName> lookUp(uid_t owner, ino_t inode);
    Search searchRemembered(uid_t owner, const std::string& link, std::size_t& entries, Holder& found);
    Search searchAll(uid_t owner, const std::string& link, std::size_t& entries, Holder& found);
    Held holdsSocket(Holder& holder, const std::string& link, std::size_t& entries);
    Held probeNearby(Holder& holder, const std::string& link, std::size_t& entries);
    Held searchDescriptors(Holder& holder, const std::string& link, std::size_t& entries);
    void remember(Holder holder);
    void forget(pid_t pid);

    Limits limits_;
    Statistics statistics_;
    std::vector<Holder> remembered_; // most recently found first
    std::vector<int> descriptors_;  // one process's descriptors, kept to spare an allocation per process
};

} // namespace verdaquin
