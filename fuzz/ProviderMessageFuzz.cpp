// Fuzzes ProviderMessageCodec's readers, which take the bytes of the control socket: any bytes
// either decode or are refused with JSONDecodeError (nothing else escapes). A message that
// decodes encodes without error, and its encoding is a fixed point: it decodes to the same
// message and encodes to the same bytes again, since equal messages must be equal bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.hpp"
#include "fuzz/FuzzTargets.hpp"
#include "VerdaquinCore/Messaging/ProviderMessageCodec.hpp"

using namespace verdaquin;

namespace {

template <typename Message> void roundTrip(const Message& message, Message (*decode)(std::string_view)) {
    const std::string encoded = ProviderMessageCodec::encode(message);
    const Message again = decode(encoded);
    FUZZ_CHECK(again == message);
    FUZZ_CHECK(ProviderMessageCodec::encode(again) == encoded);
}

} // namespace

int verdaquin::fuzz::providerMessage(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        roundTrip(ProviderMessageCodec::decodeRequest(input), &ProviderMessageCodec::decodeRequest);
    } catch (const JSONDecodeError&) {
    }
    try {
        roundTrip(ProviderMessageCodec::decodeResponse(input), &ProviderMessageCodec::decodeResponse);
    } catch (const JSONDecodeError&) {
    }
    return 0;
}
