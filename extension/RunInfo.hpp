#pragma once
// RunInfo: what a running `verdaquin run` tells the other commands through "run.json" in its
// state directory: where it listens, in which mode, its process id and when it started. Written
// at start, removed at stop; a file whose process is gone is stale and read as nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

#include "VerdaquinCore/Support/ISO8601.hpp"

namespace verdaquin {

struct RunInfo {
    /// "ADDRESS:PORT" of the proxy listener.
    std::string listen;
    /// "explicit" or "transparent".
    std::string mode;
    pid_t pid = 0;
    SystemTime startedAt{};

    /// "http://" + listen (IPv6 addresses in brackets).
    std::string proxyURL() const;

    /// Writes the file atomically (mode 0644). Throws std::system_error.
    void write(const std::filesystem::path& stateDirectory) const;
    /// The file's record when it decodes and its process still exists.
    static std::optional<RunInfo> read(const std::filesystem::path& stateDirectory);
    /// Removes the file if it still names this process.
    static void remove(const std::filesystem::path& stateDirectory, pid_t pid) noexcept;
};

} // namespace verdaquin
