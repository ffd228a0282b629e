#pragma once
// How a failed upstream request is reported: a URLError with the familiar numeric code and a few
// words a person can act on ("cannot resolve api.example.com", "certificate of api.example.com
// has expired"), one function per way a request can fail. Private to the HTTP client; any thread.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

#include "VerdaquinCore/HTTPClient/URLError.hpp"

typedef struct ssl_st SSL;

namespace verdaquin::upstreamFailure {

/// The name did not resolve.
URLError unresolved(const std::string& host, const boost::system::error_code& error);
/// No address of the name accepted a connection (`error` timed_out: `limit` passed first).
URLError unconnected(const std::string& host, std::uint16_t port, const boost::system::error_code& error,
                     std::chrono::milliseconds limit);
/// The TLS handshake failed; `ssl` tells whether the certificate was refused, and why.
URLError handshake(const std::string& host, SSL* ssl, const boost::system::error_code& error);
/// No byte moved for `idle` while the request waited on the server.
URLError idle(const std::string& host, std::chrono::milliseconds idle);
/// The connection failed or closed while the request or its answer was under way.
URLError lost(const std::string& host, const boost::system::error_code& error);
/// The server's answer was refused: `why` in words, such as "two different Content-Length values".
URLError badAnswer(const std::string& host, const std::string& why);

} // namespace verdaquin::upstreamFailure
