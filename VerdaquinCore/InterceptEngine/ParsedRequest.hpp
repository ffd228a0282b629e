#pragma once
// ParsedRequest: one complete client request of an intercepted connection, as the front HTTP
// handler hands it to dispatch; plus the hop-by-hop header names that no relay step ever passes
// on, and the WebSocket-upgrade test on request headers. Plain values, usable on any thread.

#include <set>
#include <string>
#include <string_view>

#include "VerdaquinCore/HTTPClient/HTTPSession.hpp"

namespace verdaquin {

struct ParsedRequest {
    /// As written on the request line ("GET", "POST", ...).
    std::string method;
    /// The request target exactly as received: path and query, not split.
    std::string uri;
    /// In arrival order, duplicates included, minus the hop-by-hop headers; Host stays.
    HTTPHeaders headers;
    /// The complete body (empty when there was none).
    std::string body;
    /// Whether the connection stays open after the answer (the head's keep-alive verdict).
    bool keepAlive = true;

    bool operator==(const ParsedRequest&) const = default;
};

/// The 11 lower-case header names that describe one hop, never relayed in either direction:
/// connection, keep-alive, proxy-connection, proxy-authenticate, proxy-authorization, te,
/// trailer, trailers, transfer-encoding, upgrade, expect. Built once, shared.
const std::set<std::string, std::less<>>& hopByHopHeaders();

/// Whether `name`, lower-cased, is one of hopByHopHeaders().
bool isHopByHopHeader(std::string_view name);

/// `headers` in order without the hop-by-hop ones.
HTTPHeaders removingHopByHopHeaders(const HTTPHeaders& headers);

/// True when some "upgrade" header (name in any case) has the whole value "websocket" in any
/// letter case. The value is not split at commas ("websocket, h2c" is no WebSocket upgrade) and
/// the Connection header is not consulted.
bool isWebSocketUpgrade(const HTTPHeaders& headers);

} // namespace verdaquin
