#pragma once
// The one way to start a coroutine that outlives its caller (a bridge's side task, a control
// connection, an accept loop, housekeeping): its completion handler logs an error that escapes
// it, with where it ran, and stays quiet when it ended by cancellation (the owner stopped it).
// A bare `detached` would drop that error without a word. Runs on the executor it is given.

#include <exception>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace spdlog {
class logger;
}

namespace verdaquin {

/// True when `error` holds a cancellation (operation_aborted), the normal end of a task whose
/// owner stopped it.
bool isCancellation(const std::exception_ptr& error);

/// Starts `task` on `executor`. An exception escaping it is logged on `log` at error level as
/// "WHERE failed: CAUSE" (the cause in words, never the error's free text); cancellation is not.
void startBackgroundTask(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                         std::string where, spdlog::logger& log);
/// The same on the "engine" logger.
void startBackgroundTask(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                         std::string where);

} // namespace verdaquin
