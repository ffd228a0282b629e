#pragma once
// How one host or one request on an intercepted connection is handled.

namespace verdaquin {

enum class InterceptDecision {
    /// Not intercepted: bytes are relayed unchanged to the origin.
    splice,
    /// Intercepted; the request goes straight to the origin.
    direct,
    /// Intercepted; the request goes through the routing proxy.
    route,
};

} // namespace verdaquin
