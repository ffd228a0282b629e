#pragma once
// dispatch: serves one complete request of an intercepted connection. Asks the rules, sends the
// request through the routing proxy or to the origin, fails open as the routing policy says,
// and writes the answer to the client while its body still arrives (a client that stops reading
// loses its connection at the channel's write-stall limit, and the upstream transfer goes with
// the answer's stream). Runs on the connection's loop; everything it decides without I/O is in
// RoutingPolicy and ResponseFramer.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "VerdaquinCore/InterceptEngine/ParsedRequest.hpp"

namespace verdaquin {

class ClientChannel;
class LoopContext;

/// Writes the whole answer to `channel`; true when the connection stays open. Never throws.
boost::asio::awaitable<bool> dispatch(LoopContext& context, ParsedRequest request, std::string host,
                                      ClientChannel& channel);

} // namespace verdaquin
