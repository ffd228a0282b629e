#pragma once
// The Sec-WebSocket-Accept value a server answers to a client's Sec-WebSocket-Key (RFC 6455
// 4.2.2): Base64 of the SHA-1 of the key followed by the protocol's fixed GUID. Pure; any thread.

#include <string>
#include <string_view>

namespace verdaquin {

/// `key` exactly as the client sent it.
std::string webSocketAccept(std::string_view key);

} // namespace verdaquin
