#include "extension/GracefulStop.hpp"

#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "VerdaquinCore/InterceptEngine/InterceptEngine.hpp"
#include "VerdaquinCore/Support/Log.hpp"

namespace verdaquin {

namespace asio = boost::asio;

namespace {

std::string connections(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " connection" : " connections");
}

// What ended the wait; the first to come wins. Shared with the handlers, which may outlive the
// wait (a drained report posted after the limit passed runs, if ever, when the loop is gone).
struct Outcome {
    bool ended = false;
    GracefulStop::End end = GracefulStop::End::drained;

    void finish(asio::io_context& loop, GracefulStop::End how) {
        if (ended) return;
        ended = true;
        end = how;
        loop.stop();
    }
};

} // namespace

std::string GracefulStop::seconds(std::chrono::milliseconds duration) {
    return fmt::format("{:g} s", static_cast<double>(duration.count()) / 1000.0);
}

std::string GracefulStop::hostList(const std::vector<std::string>& sortedHosts) {
    std::string list;
    for (std::size_t i = 0; i < sortedHosts.size();) {
        std::size_t same = i;
        while (same < sortedHosts.size() && sortedHosts[same] == sortedHosts[i]) ++same;
        list += (list.empty() ? "" : ", ") + sortedHosts[i];
        if (same - i > 1) list += " (" + std::to_string(same - i) + ")";
        i = same;
    }
    return list;
}

GracefulStop::End GracefulStop::drain(asio::io_context& signals, asio::signal_set& stopSignals, InterceptEngine& engine,
                                      std::chrono::milliseconds limit) {
    auto outcome = std::make_shared<Outcome>();
    asio::io_context* loop = &signals;
    // The report comes from an engine loop; the outcome is only ever touched on this one.
    const std::size_t open = engine.beginDrain([loop, outcome] {
        asio::post(*loop, [loop, outcome] { outcome->finish(*loop, End::drained); });
    });
    if (open == 0) return End::drained;
    log::engine().info("stopping: waiting up to {} for {} to finish (Ctrl-C again to stop now)", seconds(limit),
                       connections(open));

    signals.restart();
    asio::steady_timer timer(signals, limit);
    timer.async_wait([loop, outcome](const boost::system::error_code& ec) {
        if (!ec) outcome->finish(*loop, End::limitPassed);
    });
    stopSignals.async_wait([loop, outcome](const boost::system::error_code& ec, int) {
        if (!ec) outcome->finish(*loop, End::stopNow);
    });
    signals.run();
    timer.cancel();
    stopSignals.cancel();

    if (outcome->end == End::drained) {
        log::engine().info("stopping: every connection finished");
        return End::drained;
    }
    const auto hosts = engine.openConnectionHosts();
    if (hosts.empty()) return outcome->end; // the last one ended meanwhile
    if (outcome->end == End::limitPassed)
        log::engine().info("stopping: cut {} still open after {}: {}", connections(hosts.size()), seconds(limit),
                           hostList(hosts));
    else
        log::engine().info("stopping now: cut {}: {}", connections(hosts.size()), hostList(hosts));
    return outcome->end;
}

} // namespace verdaquin
