#pragma once
// Template body of RelayHandler::pump (included by RelayHandler.hpp).

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace verdaquin {

template <typename From, typename To>
boost::asio::awaitable<std::uint64_t> RelayHandler::pump(From& from, To& to, std::function<void()> closeBoth) {
    namespace asio = boost::asio;
    constexpr std::size_t kBuffer = 64 * 1024;
    auto buffer = std::make_unique<char[]>(kBuffer);
    std::uint64_t moved = 0;
    for (;;) {
        auto [readError, n] = co_await from.async_read_some(asio::buffer(buffer.get(), kBuffer),
                                                            asio::as_tuple(asio::use_awaitable));
        if (n > 0) {
            auto [writeError, written] = co_await asio::async_write(to, asio::buffer(buffer.get(), n),
                                                                    asio::as_tuple(asio::use_awaitable));
            (void)written;
            if (writeError) break;
            moved += n;
        }
        if (readError) break;
    }
    closeBoth();
    co_return moved;
}

} // namespace verdaquin
