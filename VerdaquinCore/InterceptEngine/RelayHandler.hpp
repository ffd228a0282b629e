#pragma once
// RelayHandler: the byte pump of splices and direct WebSocket tunnels. Copies what one stream
// reads to the other, both directions at once; the end of either direction ends both (no
// half-close). Runs on the connections' shared event loop. Each direction has one read and one
// write in flight at most, so a slow reader slows its writer instead of filling memory.

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace verdaquin {

class RelayHandler {
public:
    /// Pumps `from` into `to` until either fails or ends, then calls `closeBoth`. Answers the
    /// bytes it moved.
    template <typename From, typename To>
    static boost::asio::awaitable<std::uint64_t> pump(From& from, To& to, std::function<void()> closeBoth);
};

} // namespace verdaquin

#include "VerdaquinCore/InterceptEngine/RelayHandlerImpl.hpp"
