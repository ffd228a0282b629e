#pragma once
// Cryptographically secure random bytes (serial numbers, request ids, sign-in state) and hex.

#include <cstddef>
#include <string>
#include <string_view>

namespace verdaquin {

/// `count` bytes from OpenSSL's CSPRNG; throws std::runtime_error if it cannot deliver.
std::string randomBytes(std::size_t count);

/// Lower-case hexadecimal, two digits per byte, no separators.
std::string hexEncode(std::string_view bytes);

} // namespace verdaquin
