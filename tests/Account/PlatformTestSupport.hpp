#pragma once
// Shared pieces of the Account tests that talk to the fake platform: event loops on their own
// threads, running a coroutine to its end from the test thread, and a fixture with the fake
// platform, an HTTP session reaching it, a session store and a manual clock.

#include "VerdaquinCore/Account/Endpoints.hpp"
#include "VerdaquinCore/Account/SessionStore.hpp"
#include "VerdaquinCore/HTTPClient/HTTPSession.hpp"
#include "VerdaquinCore/Support/Clock.hpp"
#include "tests/support/FakePlatform.hpp"
#include "tests/support/TempDir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <thread>

namespace verdaquin::test {

/// One io_context run by one thread of its own.
class LoopThread {
public:
    LoopThread()
        : guard_(boost::asio::make_work_guard(context_))
        , thread_([this] { context_.run(); }) {}
    ~LoopThread() {
        guard_.reset();
        context_.stop();
        thread_.join();
    }
    boost::asio::io_context& context() { return context_; }
    boost::asio::any_io_executor executor() { return context_.get_executor(); }
    std::thread::id threadId() const { return thread_.get_id(); }

    /// Waits until everything posted to the loop before this call has run.
    void drain() {
        std::promise<void> done;
        boost::asio::post(context_, [&done] { done.set_value(); });
        done.get_future().wait();
    }
    /// Runs `fn` on the loop and waits for it.
    template <typename Fn> void runSync(Fn fn) {
        std::promise<void> done;
        boost::asio::post(context_, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

/// Starts `task` on `loop`; the future gives its result or rethrows its exception.
template <typename T> std::future<T> start(LoopThread& loop, boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(loop.context(), std::move(task), boost::asio::use_future);
}

/// Runs `task` on `loop` to its end.
template <typename T> T run(LoopThread& loop, boost::asio::awaitable<T> task) {
    auto future = start(loop, std::move(task));
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        throw std::runtime_error("task did not finish");
    return future.get();
}

/// The error `future` ends with, or nothing when it ends normally or with another error.
template <typename T, typename Error> std::optional<Error> errorOf(std::future<T>& future) {
    try {
        future.get();
    } catch (const Error& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

inline std::vector<std::string> platformHosts() {
    return {std::string(Endpoints::productionPlatformHost), std::string(Endpoints::stagingPlatformHost)};
}

class PlatformTest : public ::testing::Test {
protected:
    ~PlatformTest() override {
        // The session's transfers end on its own loop before that loop goes away.
        control.runSync([this] { http->shutdown(); });
    }

    /// A second on the dot, so whole-second expiry dates in the file compare exactly.
    static Clock::TimePoint wholeSecondNow() {
        return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    }

    DeviceSession signedInSession() const {
        return DeviceSession{
            boost::urls::url("https://" + std::string(Endpoints::productionPlatformHost) + "/api/eu1/"),
            "eu1", "ada@example.com", refreshCredential};
    }

    const std::string refreshCredential = "rc-7f3a9d1e5b2c4a68";

    FakePlatform platform{platformHosts()};
    TempDir dir;
    LoopThread control;
    std::shared_ptr<HTTPSession> http =
        HTTPSession::create(control.executor(), platform.sessionConfiguration());
    std::shared_ptr<SessionStore> store =
        std::make_shared<SessionStore>(dir.path() / "state" / "session.json");
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(wholeSecondNow());
};

/// A JSON answer.
inline Response jsonAnswer(int status, std::string body) {
    Response r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
}

} // namespace verdaquin::test
