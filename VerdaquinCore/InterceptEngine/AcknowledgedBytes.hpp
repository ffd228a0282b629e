#pragma once
// How many bytes a TCP peer has acknowledged on a connection so far (the kernel's count, which
// only grows): the measure of a client's reading that a blocked write cannot give, since the
// kernel wakes writers only once half the send buffer is free. Kept apart because the kernel's
// own TCP header, which has the count, cannot be included beside the C library's.

#include <cstdint>
#include <optional>

namespace verdaquin {

/// The bytes the peer of TCP socket `fd` has acknowledged; nothing when the kernel cannot say.
std::optional<std::uint64_t> acknowledgedBytes(int fd);

} // namespace verdaquin
