#pragma once
// connectRacing: opens one outbound TCP connection to whichever of a name's addresses answers
// first, the way RFC 8305 asks: addresses ordered alternating IPv6 and IPv4 (IPv6 first when the
// name has one), a new attempt started every `stagger` (250 ms) or as soon as the one before fails,
// earlier attempts left running; the first to connect wins and the rest are closed. So a name
// whose IPv6 address is dead costs a quarter second, not a connect time-out. Every socket is
// marked (OutboundSocket) and gets TCP_NODELAY. Runs on the awaiting coroutine's executor.

#include <chrono>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace verdaquin {

struct RacedConnection {
    /// Open and connected when `error` is empty.
    boost::asio::ip::tcp::socket socket;
    /// The last attempt's failure, or timed_out when `limit` passed first.
    boost::system::error_code error;
};

/// The order attempts are made in: families alternating, starting with the first address's.
std::vector<boost::asio::ip::tcp::endpoint> interleaveFamilies(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);

/// Connects to one of `endpoints` within `limit` (zero: no limit). Never throws for a failure
/// to connect; a cancelled awaiting coroutine gets operation_aborted.
boost::asio::awaitable<RacedConnection> connectRacing(std::vector<boost::asio::ip::tcp::endpoint> endpoints,
                                                       std::chrono::milliseconds limit,
                                                       std::chrono::milliseconds stagger = std::chrono::milliseconds(250));

} // namespace verdaquin
