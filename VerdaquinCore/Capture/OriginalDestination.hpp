#pragma once
// Where a connection that the capture rules redirected to one of our listeners was really going:
// the kernel's connection tracking keeps the destination it rewrote (SO_ORIGINAL_DST, and its
// IPv6 twin), and that address, never a name the client later sends, is where a captured
// connection that is not intercepted goes. Any thread.

#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace verdaquin {

/// The original destination of `socket` (accepted from a redirect); nothing when the kernel has
/// no record of one.
std::optional<boost::asio::ip::tcp::endpoint> originalDestination(const boost::asio::ip::tcp::socket& socket);

/// "192.0.2.2:443" or "[2001:db8::2]:443", for log lines.
std::string describeEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

} // namespace verdaquin
