#pragma once
// ParsedRequest: one complete client request of an intercepted connection, as the front HTTP
// handler hands it to dispatch; plus the removal of hop-by-hop headers (HopByHopHeaders.hpp) and
// the WebSocket-upgrade test on request headers. Plain values, usable on any thread.

#include <memory>
#include <string>
#include <string_view>

#include "VerdaquinCore/HTTP/HTTPHeaders.hpp"
#include "VerdaquinCore/HTTP/HopByHopHeaders.hpp"

namespace verdaquin {

class RequestBody; // HTTP/RequestBody.hpp: the parsers need not know how bodies are kept

struct ParsedRequest {
    /// As written on the request line ("GET", "POST", ...).
    std::string method;
    /// The request target exactly as received: path and query, not split.
    std::string uri;
    /// In arrival order, duplicates included, minus the hop-by-hop headers and those the
    /// request's Connection header names; Host stays.
    HTTPHeaders headers;
    /// The complete body (null or empty when there was none), in memory or in a file.
    std::shared_ptr<const RequestBody> body;
    /// Whether the connection stays open after the answer (the head's keep-alive verdict).
    bool keepAlive = true;
};

/// True when some "upgrade" header (name in any case) has the whole value "websocket" in any
/// letter case. The value is not split at commas ("websocket, h2c" is no WebSocket upgrade) and
/// the Connection header is not consulted.
bool isWebSocketUpgrade(const HTTPHeaders& headers);

} // namespace verdaquin
