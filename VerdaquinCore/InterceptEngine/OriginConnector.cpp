#include "VerdaquinCore/InterceptEngine/OriginConnector.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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
// Answers its failure rather than throwing it: `||` waits for the first operation to *succeed*,
// so a thrown refusal would be held back until the time-out fired.
asio::awaitable<boost::system::error_code> resolveAndConnect(tcp::socket* socket, std::string host,
                                                             std::uint16_t port) {
    tcp::resolver resolver(socket->get_executor());
    auto [resolveError, endpoints] =
        co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (resolveError) co_return resolveError;
    co_return co_await connectOutbound(socket, std::move(endpoints));
}

} // namespace

asio::awaitable<tcp::socket> OriginConnector::connect(LoopContext& context, std::string host, std::uint16_t port) {
    auto [address, addressPort] = context.services().connectAddress(host, port);
    tcp::socket socket(co_await asio::this_coro::executor);
    auto outcome = co_await (resolveAndConnect(&socket, address, addressPort) ||
                             expireAfter(context.limits().originConnect));
    if (outcome.index() == 1) throw boost::system::system_error(asio::error::timed_out);
    if (const auto error = std::get<0>(outcome)) throw boost::system::system_error(error);
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    co_return socket;
}

} // namespace verdaquin
