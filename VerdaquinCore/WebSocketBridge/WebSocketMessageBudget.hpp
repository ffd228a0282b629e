#pragma once
// WebSocketMessageBudget: the bytes of unfinished (reassembled) client messages every bridge of
// the engine holds together. Each bridge caps its own message, but a crowd of connections each
// holding a message just under that cap would still take memory without end; so a bridge charges
// this account as its fragments grow, refuses the message (close 1009) when a charge does not
// fit, and credits back what it held once the message is handed on or dropped. Owned by the
// engine; bridges on every loop use it at once, so it is a lock-free ByteBudget.

#include <cstddef>

#include "VerdaquinCore/Support/ByteBudget.hpp"

namespace verdaquin {

class WebSocketMessageBudget : public ByteBudget {
public:
    explicit WebSocketMessageBudget(std::size_t limit) : ByteBudget(limit) {}
};

} // namespace verdaquin
