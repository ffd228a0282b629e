#include "VerdaquinCore/InterceptEngine/OriginConnector.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VerdaquinCore/InterceptEngine/Deadline.hpp"
#include "VerdaquinCore/InterceptEngine/LoopContext.hpp"
#include "VerdaquinCore/Support/OutboundSocket.hpp"

namespace verdaquin {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

struct Attempt {
    boost::system::error_code error;
    bool ownListener = false;
};

// Answers its failure rather than throwing it: `||` waits for the first operation to *succeed*,
// so a thrown refusal would be held back until the time-out fired.
asio::awaitable<Attempt> resolveAndConnect(const LoopContext* context, tcp::socket* socket, std::string host,
                                           std::uint16_t port) {
    tcp::resolver resolver(socket->get_executor());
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
    for (const auto& entry : endpoints)
        if (context->ownListener().matches(entry.endpoint())) co_return Attempt{{}, true};
    co_return Attempt{co_await connectOutbound(socket, std::move(endpoints))};
}

} // namespace

asio::awaitable<OriginConnector::Dialed> OriginConnector::dial(LoopContext& context, std::string host,
                                                                std::uint16_t port) {
    auto [address, addressPort] = context.transports().connectAddress(host, port);
    tcp::socket socket(co_await asio::this_coro::executor);
    auto outcome = co_await (resolveAndConnect(&context, &socket, address, addressPort) ||
                             expireAfter(context.limits().originConnect));
    Dialed dialed;
    if (outcome.index() == 1) {
        dialed.error = asio::error::timed_out;
        co_return dialed;
    }
    const Attempt attempt = std::get<0>(outcome);
    dialed.ownListener = attempt.ownListener;
    dialed.error = attempt.error;
    if (attempt.ownListener || attempt.error) co_return dialed;
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    dialed.socket.emplace(std::move(socket));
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
