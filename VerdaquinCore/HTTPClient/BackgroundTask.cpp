#include "VerdaquinCore/HTTPClient/BackgroundTask.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>

#include "VerdaquinCore/HTTPClient/ErrorDescription.hpp"
#include "VerdaquinCore/Support/Log.hpp"

namespace verdaquin {

namespace asio = boost::asio;

bool isCancellation(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

void startBackgroundTask(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string where,
                         spdlog::logger& log) {
    asio::co_spawn(executor, std::move(task), [where = std::move(where), &log](std::exception_ptr error) {
        if (!error || isCancellation(error)) return;
        log.error("{} failed: {}", where, describeError(error));
    });
}

void startBackgroundTask(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string where) {
    startBackgroundTask(executor, std::move(task), std::move(where), log::engine());
}

} // namespace verdaquin
