#pragma once
// One logger per component category ("engine", "ca", "rules", "auth", "provider", and "access"
// for the access log), all writing to
// standard error through one shared sink. The default level shows lifecycle, fail-open and error
// lines; debug lines appear only in verbose mode. Tokens and credentials are never logged.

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
