#include "tests/support/LoopbackOnlyNetwork.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace verdaquin::test {

namespace {

std::string failure(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

/// Sets IFF_UP on "lo" in the calling thread's namespace; an error text, empty on success.
std::string bringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failure("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string error;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        error = failure("reading the flags of lo");
    } else {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) error = failure("bringing lo up");
    }
    ::close(fd);
    return error;
}

} // namespace

LoopbackOnlyNetwork::LoopbackOnlyNetwork() {
    previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (previous_ < 0) {
        error_ = failure("opening this thread's network namespace");
        return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        error_ = failure("unshare(CLONE_NEWNET)") + " (a network namespace of its own needs root)";
        return;
    }
    active_ = true;
    error_ = bringLoopbackUp();
    if (!error_.empty()) {
        // A namespace without a working loopback would only make every test in it fail obscurely.
        ::setns(previous_, CLONE_NEWNET);
        active_ = false;
    }
}

LoopbackOnlyNetwork::~LoopbackOnlyNetwork() {
    // Later tests in the same process expect the machine's own network again.
    if (active_) ::setns(previous_, CLONE_NEWNET);
    if (previous_ >= 0) ::close(previous_);
}

} // namespace verdaquin::test
