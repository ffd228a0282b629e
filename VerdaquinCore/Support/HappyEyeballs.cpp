#include "VerdaquinCore/Support/HappyEyeballs.hpp"

#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VerdaquinCore/Support/OutboundSocket.hpp"

namespace verdaquin {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// What the attempts share with the racing coroutine. Attempts complete through plain handlers
// holding this, so a loser that finishes after the race is over finds it still there.
struct Race {
    explicit Race(const asio::any_io_executor& executor) : wake(executor) {}
    std::vector<std::shared_ptr<tcp::socket>> attempts;
    std::optional<std::size_t> winner;
    boost::system::error_code lastError = asio::error::host_not_found;
    std::size_t running = 0;
    // Waited on by the racer; an attempt that ends cancels the wait to wake it early.
    asio::steady_timer wake;
};

void start(const std::shared_ptr<Race>& race, const tcp::endpoint& endpoint, const asio::any_io_executor& executor) {
    auto socket = std::make_shared<tcp::socket>(executor);
    boost::system::error_code ec;
    socket->open(endpoint.protocol(), ec);
    if (ec) {
        race->lastError = ec;
        return;
    }
    markOutboundSocket(socket->native_handle());
    const std::size_t index = race->attempts.size();
    race->attempts.push_back(socket);
    ++race->running;
    socket->async_connect(endpoint, [race, index](boost::system::error_code error) {
        --race->running;
        if (!error && !race->winner)
            race->winner = index;
        else if (error && error != asio::error::operation_aborted)
            race->lastError = error;
        race->wake.cancel();
    });
}

} // namespace

std::vector<tcp::endpoint> interleaveFamilies(const std::vector<tcp::endpoint>& endpoints) {
    std::vector<tcp::endpoint> first, second, out;
    if (endpoints.empty()) return out;
    const bool firstIsV6 = endpoints.front().address().is_v6();
    for (const auto& e : endpoints) (e.address().is_v6() == firstIsV6 ? first : second).push_back(e);
    for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
        if (i < first.size()) out.push_back(first[i]);
        if (i < second.size()) out.push_back(second[i]);
    }
    return out;
}

asio::awaitable<RacedConnection> connectRacing(std::vector<tcp::endpoint> endpoints, std::chrono::milliseconds limit,
                                               std::chrono::milliseconds stagger) {
    const auto executor = co_await asio::this_coro::executor;
    const auto order = interleaveFamilies(endpoints);
    auto race = std::make_shared<Race>(executor);
    using Clock = std::chrono::steady_clock;
    const auto giveUp = limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max();
    std::size_t next = 0;
    bool timedOut = false;
    for (;;) {
        if (!race->winner && next < order.size() && race->running == 0) start(race, order[next++], executor);
        if (race->winner || (race->running == 0 && next >= order.size())) break;
        const auto now = Clock::now();
        if (now >= giveUp) {
            timedOut = true;
            break;
        }
        auto until = giveUp;
        if (next < order.size()) until = std::min(until, now + stagger);
        race->wake.expires_at(until);
        auto [ec] = co_await race->wake.async_wait(asio::as_tuple(asio::use_awaitable));
        // The stagger passed with the attempt still pending: the next one joins the race.
        if (!ec && next < order.size() && !race->winner && Clock::now() < giveUp) start(race, order[next++], executor);
        // A cancelled racer (its caller went away) stops here; so does a woken one that lost.
        if (ec && ec != asio::error::operation_aborted) break;
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            race->lastError = asio::error::operation_aborted;
            break;
        }
    }
    RacedConnection out{tcp::socket(executor), {}};
    for (std::size_t i = 0; i < race->attempts.size(); ++i) {
        if (race->winner && *race->winner == i) {
            out.socket = std::move(*race->attempts[i]);
            continue;
        }
        boost::system::error_code ignored;
        race->attempts[i]->close(ignored);
    }
    if (race->winner) {
        out.socket.set_option(tcp::no_delay(true), out.error);
        out.error = {};
    } else {
        out.error = timedOut ? asio::error::timed_out : race->lastError;
    }
    co_return out;
}

} // namespace verdaquin
