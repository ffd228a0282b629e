#pragma once
// The one way a wait on a peer gets a limit: `co_await (operation || expireAfter(limit))`. The
// timer runs on the awaiting coroutine's executor; when the operation wins, `||` cancels it.

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace verdaquin {

/// Completes after `limit`; a cancelled wait (the other operation finished first) completes too.
inline boost::asio::awaitable<void> expireAfter(std::chrono::milliseconds limit) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

} // namespace verdaquin
