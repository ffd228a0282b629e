#include "VerdaquinCore/Support/OutboundSocket.hpp"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/socket.h>

namespace verdaquin {

namespace asio = boost::asio;

namespace {
std::atomic<std::uint32_t> mark{0};
}

void setOutboundSocketMark(std::uint32_t value) { mark.store(value, std::memory_order_relaxed); }

std::uint32_t outboundSocketMark() { return mark.load(std::memory_order_relaxed); }

bool markOutboundSocket(int fd) {
    const std::uint32_t value = outboundSocketMark();
    if (value == 0) return true;
    return ::setsockopt(fd, SOL_SOCKET, SO_MARK, &value, sizeof value) == 0;
}

asio::awaitable<boost::system::error_code> connectOutbound(asio::ip::tcp::socket* socket,
                                                           asio::ip::tcp::resolver::results_type endpoints) {
    boost::system::error_code last = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
        boost::system::error_code ec;
        socket->close(ec);
        socket->open(entry.endpoint().protocol(), ec);
        if (ec) {
            last = ec;
            continue;
        }
        markOutboundSocket(socket->native_handle());
        auto [connectError] = co_await socket->async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
        if (!connectError) co_return connectError;
        last = connectError;
        if (connectError == asio::error::operation_aborted) break;
    }
    boost::system::error_code ignored;
    socket->close(ignored);
    co_return last;
}

} // namespace verdaquin
