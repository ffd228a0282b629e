// Fuzzes ClientHello: whatever the bytes, a verdict on a prefix is either "needs more" or the
// verdict on every longer input (only the first record counts), a name found is made of
// host-name bytes only, every protocol offered is 1 to 255 bytes long, and reading never touches
// bytes past the buffer (ASan).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/FuzzCheck.hpp"
#include "fuzz/FuzzTargets.hpp"
#include "VerdaquinCore/Capture/ClientHello.hpp"

using namespace verdaquin;
using Status = ClientHello::Status;

int verdaquin::fuzz::clientHello(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses where the first read ends; the rest is what the client sends.
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t cut = input.empty() ? 0 : data[0] % (input.size() + 1);

    const auto whole = ClientHello::read(input);
    const auto prefix = ClientHello::read(input.substr(0, cut));
    if (prefix.status != Status::needMore) FUZZ_CHECK(prefix == whole);
    if (prefix.status == Status::needMore) FUZZ_CHECK(prefix.protocols.empty());
    if (whole.status == Status::serverName) {
        FUZZ_CHECK(!whole.serverName.empty());
        for (char c : whole.serverName)
            FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.');
    } else {
        FUZZ_CHECK(whole.serverName.empty());
    }
    for (const auto& protocol : whole.protocols) FUZZ_CHECK(!protocol.empty() && protocol.size() <= 255);
    if (whole.protocols.empty()) FUZZ_CHECK(!whole.offersOnlyOtherProtocols());
    return 0;
}
