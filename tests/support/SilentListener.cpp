#include "tests/support/SilentListener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace verdaquin::test {

SilentListener::SilentListener(const std::string& host, std::uint16_t port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    address_ = address.sin_addr.s_addr;
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < 4; ++i) fillers_.push_back(startConnect());
}

SilentListener::~SilentListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
}

bool SilentListener::isSilent() {
    const int probe = startConnect();
    fillers_.push_back(probe);
    pollfd p{probe, POLLOUT, 0};
    return ::poll(&p, 1, 300) == 0;
}

void SilentListener::release() {
    for (;;) {
        const int fd = acceptOne(0);
        if (fd < 0) return;
        ::close(fd);
    }
}

int SilentListener::acceptOne(int timeoutMs) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return -1;
    return ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
}

int SilentListener::startConnect() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = address_;
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

} // namespace verdaquin::test
