#pragma once
// The mark every outbound socket of this process carries (SO_MARK), so that a packet filter that
// captures outbound traffic can tell our own connections (origin splices, relays, the HTTP
// client) from the clients' and leave them alone; without it a captured flow relayed to its
// destination would be captured again. Process-wide: set once by the host before connections
// are made; 0 (the default) means no mark. Any thread.

#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace verdaquin {

void setOutboundSocketMark(std::uint32_t mark);
std::uint32_t outboundSocketMark();

/// Gives a freshly opened socket the mark, if one is set. False when the kernel refused it
/// (setting a mark needs CAP_NET_ADMIN).
bool markOutboundSocket(int fd);

/// Connects `socket` to the first endpoint that accepts, opening (and marking) the socket for
/// each attempt. Answers the last failure rather than throwing it; on failure the socket is
/// closed.
boost::asio::awaitable<boost::system::error_code> connectOutbound(boost::asio::ip::tcp::socket* socket,
                                                                  boost::asio::ip::tcp::resolver::results_type endpoints);

} // namespace verdaquin
