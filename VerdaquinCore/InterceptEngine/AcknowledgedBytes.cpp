#include "VerdaquinCore/InterceptEngine/AcknowledgedBytes.hpp"

#include <sys/socket.h>
#include <linux/tcp.h>
#include <netinet/in.h>

#include <cstddef>

namespace verdaquin {

std::optional<std::uint64_t> acknowledgedBytes(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    // Kernels older than the field hand back a shorter record.
    if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
    return info.tcpi_bytes_acked;
}

} // namespace verdaquin
