#pragma once
// File helpers with the system's rules: complete files are moved into place atomically (a
// temporary file in the same directory, then rename), so a reader never sees half a file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace verdaquin {

/// Writes `bytes` to a temporary file beside `path`, flushes it, sets `mode` on it when given,
/// and renames it over `path`. Throws std::system_error; on failure `path` is unchanged and the
/// temporary file is removed.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         std::optional<mode_t> mode = std::nullopt);

/// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> readFile(const std::filesystem::path& path);

/// Creates `dir` and its missing parents; directories this call creates get `mode` (an existing
/// directory is left as it is). Throws std::system_error.
void createDirectories(const std::filesystem::path& dir, mode_t mode);

} // namespace verdaquin
