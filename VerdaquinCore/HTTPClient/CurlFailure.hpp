#pragma once
// How a failed curl transfer is reported: a URLError with the familiar numeric code and a few
// words a person can act on ("cannot resolve api.example.com", "certificate of api.example.com
// has expired"), built from what curl knows about the transfer. Private to the HTTP client;
// takes curl's handle untyped so that no curl type reaches a header.

#include <chrono>
#include <cstdint>
#include <string>

#include "VerdaquinCore/HTTPClient/URLError.hpp"

namespace verdaquin {

/// `curlCode` is the transfer's CURLcode, `easy` its CURL handle, `host` and `port` where its URL
/// pointed, `connectLimit` the connect time-out it had, `detail` curl's own text (debugging only).
URLError curlFailure(int curlCode, void* easy, const std::string& host, std::uint16_t port,
                     std::chrono::milliseconds connectLimit, std::string detail);

/// The words for a transfer that moved no byte for `idle`.
std::string idleTimeoutWords(const std::string& host, std::chrono::milliseconds idle);

} // namespace verdaquin
