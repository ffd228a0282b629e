#pragma once
// Text from WebSocket clients is relayed, never refused: invalid UTF-8 is repaired by replacing
// each maximal invalid subpart (Unicode's "U+FFFD substitution of maximal subparts", as WHATWG
// decoders do) with U+FFFD. Pure; any thread.

#include <string>
#include <string_view>

namespace verdaquin {

/// `bytes` when they are valid UTF-8, else a copy with every invalid sequence replaced.
std::string repairingUTF8(std::string_view bytes);

} // namespace verdaquin
