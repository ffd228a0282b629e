#pragma once
// File helpers with the system's rules: complete files are moved into place atomically (a
// temporary file in the same directory, then rename), so a reader never sees half a file.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace verdaquin {

/// Writes `bytes` to a temporary file beside `path`, flushes it, and renames it over `path`. With
/// a `mode`, the temporary file is created with that mode (the umask can only narrow it, and it
/// is set exactly before the rename), so a secret is never in a file others may read, not even
/// while it is being written. Throws std::system_error; on failure `path` is unchanged and the
/// temporary file is removed.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         std::optional<mode_t> mode = std::nullopt);

/// For tests: called with each temporary file writeFileAtomically makes, once right after it is
/// created (nothing written yet) and once just before it is renamed into place. Set it while no
/// write is under way; an empty function removes it.
void observeTemporaryFiles(std::function<void(const std::filesystem::path& temporary)> observer);

/// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> readFile(const std::filesystem::path& path);

/// Creates `dir` and its missing parents; directories this call creates get `mode` (an existing
/// directory is left as it is). Throws std::system_error.
void createDirectories(const std::filesystem::path& dir, mode_t mode);

} // namespace verdaquin
