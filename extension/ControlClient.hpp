#pragma once
// ControlClient: the CLI's side of the control socket: sends one message to a running
// `verdaquin run` and returns its answer, exactly as the bytes arrived. Blocking; one exchange
// per call, each on a connection of its own.

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace verdaquin {

/// No answer could be had; the text says why, for the person at the terminal.
class ControlClientError : public std::runtime_error {
public:
    enum class Kind {
        /// Nothing listens on the socket (missing, stale, wrong path) or it may not be used.
        unreachable,
        /// Connected, but the connection closed without an answer (for example: refused peer).
        noAnswer,
        /// The answer did not arrive in time.
        timedOut,
    };
    ControlClientError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

class ControlClient {
public:
    ControlClient(std::filesystem::path socketPath, std::chrono::milliseconds timeout)
        : socketPath_(std::move(socketPath))
        , timeout_(timeout) {}

    /// Writes `message`, shuts down the write side, and reads the answer to end of file.
    /// Throws ControlClientError.
    std::string exchange(std::string_view message) const;

    const std::filesystem::path& socketPath() const { return socketPath_; }

    /// Whether some process accepts connections at `socketPath` (a connection that sends
    /// nothing, which the server answers with an error nobody reads).
    static bool answers(const std::filesystem::path& socketPath);

private:
    std::filesystem::path socketPath_;
    std::chrono::milliseconds timeout_;
};

} // namespace verdaquin
