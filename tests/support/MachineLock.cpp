#include "tests/support/MachineLock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

namespace verdaquin::test {

MachineLock::MachineLock(const std::string& name) {
    // /tmp rather than /run/lock: present for every user, and the lock is only ever advisory.
    const std::string path = "/tmp/verdaquin-tests-" + name + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) throw std::runtime_error("cannot open the test lock " + path);
    while (::flock(fd_, LOCK_EX) != 0) {
        // Interrupted by a signal: try again; anything else leaves the tests unprotected.
        if (errno != EINTR) {
            ::close(fd_);
            throw std::runtime_error("cannot take the test lock " + path);
        }
    }
}

MachineLock::~MachineLock() {
    if (fd_ >= 0) ::close(fd_);
}

} // namespace verdaquin::test
