#pragma once
// The host of a CONNECT request, checked before anything uses it: rules, leaf certificates,
// upstream URLs ("https://" + host + path) and splices all take the canonical form this returns,
// so text that a URL parser or resolver would read as something other than one host name (a
// port, a path, userinfo, an escape, a short-hand IPv4 address) never reaches them. Pure; any
// thread.

#include <optional>
#include <string>
#include <string_view>

namespace verdaquin {

/// The canonical form of `host` as written in a CONNECT request (an IPv6 literal without its
/// brackets), or nothing when it is none of:
///  - a DNS name of ASCII letters, digits and hyphens in dot-separated labels of 1 to 63 bytes,
///    at most 253 bytes once one trailing dot is removed; canonical form lower-cased, without
///    the trailing dot. Underscores are refused (not in the letter-digit-hyphen alphabet); a
///    hyphen may stand anywhere in a label, as it means nothing to URL parsers or resolvers.
///    A name whose last label is a number ("1.2.3", "a.10", "0x7f") is refused unless it is an
///    IPv4 literal: resolvers and URL parsers read such names as addresses ("127.1").
///  - an IPv4 literal in dotted-quad form without leading zeros ("127.0.0.1"), a trailing dot
///    allowed and dropped;
///  - an IPv6 literal inet_pton accepts (no zone); canonical form as inet_ntop writes it
///    (lower-case, zeros compressed).
std::optional<std::string> canonicalHostName(std::string_view host);

} // namespace verdaquin
