#pragma once
// The headers that mark a request as sent through the routing proxy and name the device it comes
// from: their names, values and order for the HTTP path (LiveUpstreams) and the WebSocket path
// (LiveWebSocketConnector), kept together so the two cannot drift apart. Pure functions; any
// thread.

#include <string_view>

#include "VerdaquinCore/HTTP/HTTPHeaders.hpp"

namespace verdaquin::routingHeaders {

/// For a routed HTTP request: the routing marker, the request id, the device token.
HTTPHeaders forRequest(std::string_view requestId, std::string_view deviceToken);
/// For a routed WebSocket handshake: the routing marker, the device token, the request id.
HTTPHeaders forWebSocket(std::string_view requestId, std::string_view deviceToken);
/// Whether `name` (any letter case) is one of the routing headers: a client's own header of that
/// name must never reach the routing proxy beside or instead of ours.
bool isRoutingHeader(std::string_view name);

} // namespace verdaquin::routingHeaders
