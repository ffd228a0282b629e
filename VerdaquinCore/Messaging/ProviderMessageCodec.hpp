#pragma once
// ProviderMessageCodec: the bytes of the control messages. Writes compact JSON with every
// object's keys in ascending byte order, no spaces, "/" escaped as "\/" and whole-second UTC
// dates, so equal messages are equal bytes; reads strictly by the message's "type" and ignores
// "v" (the handler judges the version) and keys the type does not use. Stateless; any thread.

#include <stdexcept>
#include <string>
#include <string_view>

#include "VerdaquinCore/Messaging/ProviderRequest.hpp"
#include "VerdaquinCore/Messaging/ProviderResponse.hpp"
#include "VerdaquinCore/Support/Json.hpp"

namespace verdaquin {

/// A message that cannot be written, such as text that is not valid UTF-8: the codec refuses it
/// rather than alter what it was given.
struct ProviderMessageEncodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace ProviderMessageCodec {

/// {"session":...,"type":"setSession","v":1} and the like. Throws ProviderMessageEncodingError.
std::string encode(const ProviderRequest& request);
/// {"engineRunning":true,"type":"hello","v":1,"version":1} and the like. Throws
/// ProviderMessageEncodingError.
std::string encode(const ProviderResponse& response);

/// Throws JSONDecodeError: not a JSON object, no "type" or an unknown one, a payload key missing
/// or of the wrong type, a session that does not decode.
ProviderRequest decodeRequest(std::string_view bytes);
/// Throws JSONDecodeError, as decodeRequest.
ProviderResponse decodeResponse(std::string_view bytes);

} // namespace ProviderMessageCodec

} // namespace verdaquin
