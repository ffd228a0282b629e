// Fuzzes DeviceSession::decodeJSON, the reader of the session file (SessionStore::load takes a
// file that does not decode as no session): any bytes either decode or are refused with
// JSONDecodeError; a decoded session survives its own JSON form unchanged, and that form is a
// fixed point of encoding.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.hpp"
#include "fuzz/FuzzTargets.hpp"
#include "VerdaquinCore/Account/DeviceSession.hpp"
#include "VerdaquinCore/Support/Json.hpp"

using namespace verdaquin;

int verdaquin::fuzz::sessionFile(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    DeviceSession session;
    try {
        session = DeviceSession::decodeJSON(input);
    } catch (const JSONDecodeError&) {
        return 0;
    }
    const std::string encoded = session.encodeJSON();
    const DeviceSession again = DeviceSession::decodeJSON(encoded);
    FUZZ_CHECK(again == session);
    FUZZ_CHECK(again.encodeJSON() == encoded);
    return 0;
}
