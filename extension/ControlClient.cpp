#include "extension/ControlClient.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "extension/ControlSocket.hpp"

namespace verdaquin {

namespace {

using Clock = std::chrono::steady_clock;

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Waits until the descriptor is ready for `events` or the deadline passes; false on time-out.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true; // let the following call report the error
    }
}

// A Unix socket address for `path`; false when the path does not fit.
bool socketAddress(const std::filesystem::path& path, sockaddr_un& address) {
    if (path.native().size() > ControlSocket::maxPathLength) return false;
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    return true;
}

} // namespace

bool ControlClient::answers(const std::filesystem::path& socketPath) {
    sockaddr_un address{};
    if (!socketAddress(socketPath, address)) return false;
    Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return fd.get() >= 0 && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

std::string ControlClient::exchange(std::string_view message) const {
    using Kind = ControlClientError::Kind;
    const std::string where = socketPath_.string();
    sockaddr_un address{};
    if (!socketAddress(socketPath_, address))
        throw ControlClientError(Kind::unreachable, "the control socket path " + where + " is too long");

    Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throw ControlClientError(Kind::unreachable, std::string("cannot create a socket: ") + std::strerror(errno));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM)
            throw ControlClientError(Kind::unreachable,
                                     "no permission to use the control socket " + where +
                                         " (it belongs to another user)");
        throw ControlClientError(Kind::unreachable, "no running `verdaquin run` is reachable at " + where + " (" +
                                                        std::strerror(error) +
                                                        "); start one with `verdaquin run`, or point at its "
                                                        "socket with --state-dir or --control-socket");
    }

    const auto deadline = Clock::now() + timeout_;
    const auto timedOut = [&where] {
        return ControlClientError(Kind::timedOut, "no answer from `verdaquin run` at " + where + " in time");
    };

    // Send everything, then end the message by shutting down the write side. A server that
    // refuses the message early (too large) answers and closes while we are still writing: the
    // answer is then already waiting to be read.
    std::size_t sent = 0;
    bool writeRefused = false;
    while (sent < message.size()) {
        if (!waitFor(fd.get(), POLLOUT, deadline)) throw timedOut();
        const ssize_t n = ::send(fd.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            continue;
        } else {
            writeRefused = true;
            break;
        }
    }
    if (!writeRefused) ::shutdown(fd.get(), SHUT_WR);

    std::string answer;
    char buffer[64 * 1024];
    for (;;) {
        if (!waitFor(fd.get(), POLLIN, deadline)) throw timedOut();
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            answer.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            continue;
        } else {
            break; // reset: keep what arrived
        }
    }
    if (answer.empty())
        throw ControlClientError(Kind::noAnswer, "`verdaquin run` at " + where +
                                                     " closed the connection without answering (it answers only "
                                                     "its own user and root)");
    return answer;
}

} // namespace verdaquin
