#pragma once
// One logger per component category ("engine", "ca", "rules", "auth", "provider", and "access"
// for the access log), all writing to
// standard error through one shared sink. The default level shows lifecycle, fail-open and error
// lines; debug lines appear only in verbose mode. Tokens and credentials are never logged.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace verdaquin::log {

spdlog::logger& engine();
spdlog::logger& ca();
spdlog::logger& rules();
spdlog::logger& auth();
spdlog::logger& provider();
/// One line per intercepted request and per splice at info level: what happened, never a header
/// value, a query or a body. On unless turned off.
spdlog::logger& access();

/// The access log on (true) or off.
void setAccessLog(bool enabled);

/// Debug lines on (true) or off (false) for every category.
void setVerbose(bool verbose);

/// Stops writing to standard error (the lines still reach any Capture); for tests and benchmarks.
void setQuiet(bool quiet);

/// Gathers the lines logged on this thread while it exists and writes them together: an event
/// loop that logs an access line per request would otherwise make a system call (and wake the
/// reader of a pipe) per line. A line after a quiet spell (no line logged on this thread for
/// `quiet`, nothing held) is written at once, as without a batch, so a loop that logs now and then keeps its
/// timing. Other info and debug lines wait; the first one held calls `wake`, which must arrange
/// for `flushLines()` to run on this thread soon (a loop runs it a few rounds of handlers later,
/// so a busy loop's lines of several rounds go out in one write). A warning or an error writes
/// what waits and itself at once, so the lines around a fault are never held, and no write is
/// larger than a pipe writes whole (4096 bytes) unless one line is. What still waits is written
/// when the batch ends. One per thread; not for threads that can block.
class LineBatch {
public:
    LineBatch(std::function<void()> wake, std::chrono::milliseconds quiet);
    ~LineBatch();
    LineBatch(const LineBatch&) = delete;
    LineBatch& operator=(const LineBatch&) = delete;
};

/// Writes the lines this thread's `LineBatch` holds.
void flushLines();

/// Collects every line logged, in every category, while it exists, as "category: message".
/// Meant for tests that check what was (or was not) logged.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<std::string> lines() const;
    /// Whether some line contains `text`.
    bool contains(std::string_view text) const;
    /// Lines that contain `text`.
    std::size_t count(std::string_view text) const;
    void clear();

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
};

} // namespace verdaquin::log
