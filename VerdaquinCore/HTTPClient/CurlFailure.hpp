#pragma once
// How a failed curl transfer is reported: a URLError with the familiar numeric code and a few
// words a person can act on ("cannot resolve api.example.com", "certificate of api.example.com
// has expired"), built from what curl knows about the transfer. Private to the HTTP client;
// takes curl's handle untyped so that no curl type reaches a header.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "VerdaquinCore/HTTPClient/URLError.hpp"

namespace verdaquin {

/// `curlCode` is the transfer's CURLcode, `easy` its CURL handle, `host` and `port` where its URL
/// pointed, `connectLimit` the connect time-out it had, `detail` curl's own text (debugging only),
/// `midHead` whether it failed after a status line and before the end of that head.
URLError curlFailure(int curlCode, void* easy, const std::string& host, std::uint16_t port,
                     std::chrono::milliseconds connectLimit, std::string detail, bool midHead);

/// The words for an answer refused for `fault` (a few words of ours, such as ResponseHeadCheck's):
/// "malformed answer from HOST: FAULT".
std::string malformedAnswerWords(const std::string& host, std::string_view fault);

/// The words for a transfer that moved no byte for `idle`.
std::string idleTimeoutWords(const std::string& host, std::chrono::milliseconds idle);

} // namespace verdaquin
