#pragma once
// The header names that describe one hop of an HTTP/1.1 exchange and are never relayed in either
// direction, for every part that passes headers on (the front handler, dispatch, the upstreams).

#include <array>
#include <string_view>

#include "VerdaquinCore/HTTP/HTTPHeaders.hpp"

namespace verdaquin {

/// The 11 lower-case names: connection, keep-alive, proxy-connection, proxy-authenticate,
/// proxy-authorization, te, trailer, trailers, transfer-encoding, upgrade, expect.
const std::array<std::string_view, 11>& hopByHopHeaders();

/// Whether `name`, in any letter case, is one of hopByHopHeaders(). Allocates nothing: it runs
/// for every header of every relayed request and response.
bool isHopByHopHeader(std::string_view name);

/// `headers` in order without the hop-by-hop names and without every name that one of its
/// Connection headers lists (RFC 9110 7.6.1: a sender marks its own hop-by-hop headers there,
/// e.g. "Connection: X-Hop, HTTP2-Settings"). Used in both directions.
HTTPHeaders removingHopByHopHeaders(const HTTPHeaders& headers);
/// The same, filtering `headers` in place (no copy of the headers kept).
HTTPHeaders removingHopByHopHeaders(HTTPHeaders&& headers);

} // namespace verdaquin
