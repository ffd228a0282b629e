// Fuzzes ClientHelloServerName: whatever the bytes, a verdict on a prefix is either "needs more"
// or the verdict on every longer input (only the first record counts), a name found is made of
// host-name bytes only, and reading never touches bytes past the buffer (ASan).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "extension/ClientHelloServerName.hpp"

using namespace verdaquin;
using Status = ClientHelloServerName::Status;

namespace {
void check(bool condition) {
    if (!condition) std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses where the first read ends; the rest is what the client sends.
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t cut = input.empty() ? 0 : data[0] % (input.size() + 1);

    const auto whole = ClientHelloServerName::read(input);
    const auto prefix = ClientHelloServerName::read(input.substr(0, cut));
    if (prefix.status != Status::needMore) check(prefix == whole);
    if (whole.status == Status::serverName) {
        check(!whole.serverName.empty());
        for (char c : whole.serverName)
            check((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.');
    } else {
        check(whole.serverName.empty());
    }
    return 0;
}
