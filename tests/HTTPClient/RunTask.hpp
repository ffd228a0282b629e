#pragma once
// Runs an awaitable on a test's io_context until it completes and hands back its result (or
// rethrows its error); the HTTP client tests drive their sessions this way.

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace verdaquin::test {

/// Throws std::runtime_error when `task` is not done within `limit`.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task,
      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        done = true;
        error = e;
        if (!e) result.emplace(std::move(value));
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(100));
    }
    if (!done) throw std::runtime_error("task did not finish");
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

} // namespace verdaquin::test
