#pragma once
// Standard error captured write by write, for tests of how log lines are grouped into writes.

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "VerdaquinCore/Support/Log.hpp"

namespace verdaquin::test {

// Standard error redirected to one end of a packet socket pair while it lives: every write(2) to
// it arrives as one packet, so a test sees how lines were grouped into writes.
class StderrWrites {
public:
    StderrWrites() {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) throw std::runtime_error("socketpair");
        reader_ = pair[0];
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(pair[1], STDERR_FILENO);
        ::close(pair[1]);
        log::setQuiet(false);
    }
    ~StderrWrites() {
        log::setQuiet(true);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(reader_);
    }
    // The writes made so far, one string each.
    std::vector<std::string> take() {
        std::vector<std::string> writes;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(reader_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) return writes;
            writes.emplace_back(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    int reader_ = -1;
    int saved_ = -1;
};

} // namespace verdaquin::test
