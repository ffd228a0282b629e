#pragma once
// LocalProcess: which local process opened a captured connection, for the verbose log. Found
// through the kernel's socket tables (/proc/net/tcp, tcp6) and the processes' descriptor lists;
// the scan costs a few milliseconds, so the flow source asks only in verbose mode. Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace verdaquin {

struct LocalProcess {
    int pid = 0;
    /// The executable's path; empty when it cannot be read.
    std::string executable;

    /// The process owning the TCP socket whose local end is `localEnd`, if any can be found.
    static std::optional<LocalProcess> owning(const boost::asio::ip::tcp::endpoint& localEnd);

    /// The inode of the socket whose local end is `localEnd` in the text of /proc/net/tcp (or
    /// tcp6, for an IPv6 end). Pure.
    static std::optional<unsigned long> socketInode(std::string_view table,
                                                    const boost::asio::ip::tcp::endpoint& localEnd);
    /// `localEnd` as the kernel writes it in those tables ("0100007F:1F90" on little-endian
    /// machines).
    static std::string kernelForm(const boost::asio::ip::tcp::endpoint& localEnd);
};

} // namespace verdaquin
