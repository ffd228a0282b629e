#pragma once
// GracefulStop: the wait of `verdaquin run`'s stop between the first stop signal and the engine's
// stop(): the engine stops taking connections and lets those in flight finish, until none is
// left, the drain limit passes or a second SIGINT/SIGTERM asks to stop now. Says on the log what
// it waits for and what it had to cut. Runs on the main thread's signal loop.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

namespace verdaquin {

class InterceptEngine;

class GracefulStop {
public:
    enum class End { drained, limitPassed, stopNow };

    /// Drains `engine` (see InterceptEngine::beginDrain), running `signals` (stopped and out of
    /// work when called; restarted here) until the drain ends; `stopSignals` is awaited for the
    /// second signal. The caller stops the engine afterwards, which ends what is left.
    static End drain(boost::asio::io_context& signals, boost::asio::signal_set& stopSignals, InterceptEngine& engine,
                     std::chrono::milliseconds limit);

    /// "30 s", "1.5 s": a limit as the log lines give it.
    static std::string seconds(std::chrono::milliseconds duration);
    /// "api.anthropic.com (2), chatgpt.com": sorted hosts, each named once with its count.
    static std::string hostList(const std::vector<std::string>& sortedHosts);
};

} // namespace verdaquin
