#pragma once
// sharedUpstreamTLSContext: the client TLS context of the engine's upstream connections (every
// loop's HTTP client, the WebSocket connector's, the direct WebSocket tunnel's), made once per
// set of extra roots and shared while anyone holds it: reading the system bundle costs about
// 40 ms and 1 MiB per context, and every one of them trusts the same roots. The system roots are read
// once from the bundle file into the context's store rather than looked up on disk at every
// handshake; the extra roots are trusted besides them. The server is verified (chain, date,
// purpose, and UpstreamCertificateCheck's demands; the name is checked per connection by the
// caller), TLS 1.2 or later, and ALPN offers http/1.1 alone: every one of these connections speaks
// HTTP/1.1, a WebSocket included (it opens with an HTTP/1.1 upgrade), so a server must not pick h2.
// The context is only read once made: any thread, shared by every loop. It keeps no sessions of
// its own (the HTTP client keeps them per host for resumption).

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

namespace verdaquin {

/// Throws std::runtime_error when an extra CA file cannot be read or holds no certificate.
std::shared_ptr<boost::asio::ssl::context> sharedUpstreamTLSContext(const std::vector<std::string>& extraCAFiles);

} // namespace verdaquin
