#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VerdaquinCore/HTTPClient/BackgroundTask.hpp"
#include "VerdaquinCore/HTTPClient/URLError.hpp"
#include "VerdaquinCore/Support/Log.hpp"

namespace verdaquin {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> failsWithURLError() {
    throw URLError(URLError::cannotConnectToHost, "server words", "connection refused by origin.test:443");
    co_return;
}

asio::awaitable<void> waitsForever(asio::steady_timer* timer) {
    co_await timer->async_wait(asio::use_awaitable);
}

asio::awaitable<void> endsWell(bool* ran) {
    *ran = true;
    co_return;
}

TEST(BackgroundTaskTest, AnEscapedErrorIsLoggedWithWhereItRanAndCancellationOrSuccessIsNot) {
    log::Capture capture;
    asio::io_context io;
    bool ran = false;
    asio::steady_timer timer(io, asio::steady_timer::time_point::max());
    startBackgroundTask(io.get_executor(), failsWithURLError(), "the housekeeping task");
    startBackgroundTask(io.get_executor(), waitsForever(&timer), "a waiting task");
    startBackgroundTask(io.get_executor(), endsWell(&ran), "a task that ends well");
    io.poll();
    timer.cancel(); // ends the waiting task with operation_aborted, as an owner stopping it does
    io.run();

    EXPECT_TRUE(ran);
    EXPECT_TRUE(capture.contains("the housekeeping task failed: connection refused by origin.test:443 (URLError -1004)"))
        << testing::PrintToString(capture.lines());
    EXPECT_FALSE(capture.contains("a waiting task"));
    EXPECT_FALSE(capture.contains("a task that ends well"));
}

} // namespace
} // namespace verdaquin
