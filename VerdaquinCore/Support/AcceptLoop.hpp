#pragma once
// The accept loop every listener of ours runs: accept until the acceptor is closed; when an
// accept fails for another reason (out of descriptors, say), pause briefly and go on, so that a
// passing shortage never stops a listener for good.

#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace verdaquin {

/// `chooseExecutor()` names the executor each accepted socket is to live on; `onAccepted(socket)`
/// takes it. Ends when the acceptor is closed or the loop is cancelled.
template <typename Protocol, typename Executor, typename ChooseExecutor, typename OnAccepted>
boost::asio::awaitable<void> acceptConnections(boost::asio::basic_socket_acceptor<Protocol, Executor>& acceptor,
                                               ChooseExecutor chooseExecutor, OnAccepted onAccepted) {
    namespace asio = boost::asio;
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(chooseExecutor(), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        onAccepted(std::move(socket));
    }
}

} // namespace verdaquin
