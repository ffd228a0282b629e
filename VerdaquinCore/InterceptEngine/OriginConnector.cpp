#include "VerdaquinCore/InterceptEngine/OriginConnector.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VerdaquinCore/InterceptEngine/Deadline.hpp"
#include "VerdaquinCore/InterceptEngine/LoopContext.hpp"
#include "VerdaquinCore/Support/HappyEyeballs.hpp"

namespace verdaquin {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

struct Attempt {
    boost::system::error_code error;
    bool ownListener = false;
    std::optional<tcp::socket> socket;
};

// Answers its failure rather than throwing it: `||` waits for the first operation to *succeed*,
// so a thrown refusal would be held back until the time-out fired.
asio::awaitable<Attempt> resolveAndConnect(const LoopContext* context, std::string host, std::uint16_t port) {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    // An address literal is used as written: the system resolver's default drops IPv6 literals
    // on a machine without IPv6 routes, although ::1 is always there.
    boost::system::error_code notLiteral;
    asio::ip::make_address(host, notLiteral);
    const auto flags = notLiteral ? tcp::resolver::address_configured
                                  : tcp::resolver::numeric_host | tcp::resolver::numeric_service;
    auto [resolveError, endpoints] =
        co_await resolver.async_resolve(host, std::to_string(port), flags, asio::as_tuple(asio::use_awaitable));
    if (resolveError) co_return Attempt{resolveError};
    if (endpoints.empty()) co_return Attempt{asio::error::host_not_found};
    std::vector<tcp::endpoint> addresses;
    for (const auto& entry : endpoints) {
        if (context->ownListener().matches(entry.endpoint())) co_return Attempt{{}, true};
        addresses.push_back(entry.endpoint());
    }
    // No limit of its own: the caller's covers the resolution and the race together.
    auto racing = connectRacing(std::move(addresses), std::chrono::milliseconds::zero());
    RacedConnection raced = co_await std::move(racing);
    if (raced.error) co_return Attempt{raced.error};
    co_return Attempt{{}, false, std::move(raced.socket)};
}

} // namespace

asio::awaitable<OriginConnector::Dialed> OriginConnector::dial(LoopContext& context, std::string host,
                                                                std::uint16_t port) {
    auto [address, addressPort] = context.transports().connectAddress(host, port);
    auto outcome = co_await (resolveAndConnect(&context, address, addressPort) ||
                             expireAfter(context.limits().originConnect));
    Dialed dialed;
    if (outcome.index() == 1) {
        dialed.error = asio::error::timed_out;
        co_return dialed;
    }
    Attempt attempt = std::move(std::get<0>(outcome));
    dialed.ownListener = attempt.ownListener;
    dialed.error = attempt.error;
    // Marked and without Nagle's delay already (connectRacing).
    dialed.socket = std::move(attempt.socket);
    co_return dialed;
}

asio::awaitable<tcp::socket> OriginConnector::connect(LoopContext& context, std::string host, std::uint16_t port) {
    Dialed dialed = co_await dial(context, std::move(host), port);
    if (dialed.ownListener) throw boost::system::system_error(asio::error::access_denied);
    if (!dialed.socket) throw boost::system::system_error(dialed.error);
    co_return std::move(*dialed.socket);
}

std::string OriginConnector::describeFailure(const boost::system::error_code& error) {
    namespace e = asio::error;
    if (error == e::connection_refused) return "connection refused";
    if (error == e::host_unreachable || error == e::network_unreachable || error == e::network_down)
        return "unreachable";
    if (error == e::timed_out) return "timed out";
    if (error.category() == e::get_netdb_category() || error.category() == e::get_addrinfo_category())
        return "cannot resolve the name";
    return "cannot connect (" + error.message() + ")";
}

} // namespace verdaquin
