#pragma once
// The load tool's measurements: coroutines that drive one route from the client's event loop
// for a warm-up and then a fixed measuring window, and the figures they collect. Each takes a
// registry through which the caller can tear every connection down if a measurement hangs.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/load/LoadConnection.hpp"

namespace verdaquin::load {

/// Durations in nanoseconds with percentiles.
struct Samples {
    std::vector<std::int64_t> nanoseconds;
    /// The `p`-th percentile (0..100) in microseconds; 0 without samples.
    double percentileMicros(double p) const;
};

struct Measurement {
    double seconds = 0;           ///< length of the measuring window (or of the measured work)
    std::uint64_t completed = 0;  ///< requests completed inside the window
    std::uint64_t bytes = 0;      ///< response body bytes of those requests
    std::uint64_t errors = 0;     ///< failed connections or requests, wrong answers
    std::string firstError;       ///< what the first error was, for the report
    Samples latency;              ///< per request, from writing it to its last byte
    std::uint64_t originConnections = 0; ///< connections the origin accepted meanwhile (warm-up included)
    double proxyCpuSeconds = 0;   ///< CPU the proxy used inside the window, when it was asked for

    double requestsPerSecond() const { return seconds > 0 ? static_cast<double>(completed) / seconds : 0; }
    double megabytesPerSecond() const { return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0; }
    void fail(const std::string& what);
};

struct EventMeasurement {
    Measurement streams;   ///< latency = from writing the request to the first event's arrival
    Samples gaps;          ///< between consecutive events of one stream, as the client saw them
};

struct Timing {
    std::chrono::milliseconds warmup;
    std::chrono::milliseconds measure;
};

/// One whole request, written as it stands on every exchange, and what its answer must carry.
struct RequestText {
    std::string bytes;
    std::uint64_t expectedBodyBytes = 0;
};

/// `connections` keep-alive connections, each sending `request` back to back. With `cpuOf`, the
/// CPU time that process uses from the start to the end of the measuring window is read too.
boost::asio::awaitable<Measurement> measureRequests(boost::asio::io_context* io, const Route* route,
                                                    std::shared_ptr<const RequestText> request, int connections,
                                                    Timing timing, LoadConnection::Registry* registry,
                                                    pid_t cpuOf = 0);

/// One connection downloading `bytes`-byte bodies one after another (at least one).
boost::asio::awaitable<Measurement> measureDownload(boost::asio::io_context* io, const Route* route,
                                                    std::uint64_t bytes, Timing timing,
                                                    LoadConnection::Registry* registry);

/// One connection reading event streams of `events` events `gapMicros` apart (at least three).
boost::asio::awaitable<EventMeasurement> measureEvents(boost::asio::io_context* io, const Route* route,
                                                       int events, std::int64_t gapMicros, Timing timing,
                                                       LoadConnection::Registry* registry);

/// `concurrency` loops, each opening a new connection (TCP, CONNECT, TLS) for every request.
boost::asio::awaitable<Measurement> measureNewConnections(boost::asio::io_context* io, const Route* route,
                                                          std::shared_ptr<const RequestText> request,
                                                          int concurrency, Timing timing,
                                                          LoadConnection::Registry* registry);

/// Opens `count` connections, `concurrency` at a time, each answering one `request`, and keeps
/// them in `into`; returns how many failed.
boost::asio::awaitable<std::uint64_t> openHeld(boost::asio::io_context* io, const Route* route,
                                               std::shared_ptr<const RequestText> request, int count,
                                               int concurrency, LoadConnection::Registry* registry,
                                               std::vector<std::unique_ptr<LoadConnection>>* into);

/// Sends `request` once more on every held connection, `concurrency` at a time; returns how
/// many answered.
boost::asio::awaitable<std::uint64_t> requestOnEach(boost::asio::io_context* io,
                                                    std::shared_ptr<const RequestText> request, int concurrency,
                                                    std::vector<std::unique_ptr<LoadConnection>>* held);

/// Exactly `count` requests spread over the held connections (one worker each), as fast as they
/// are answered; `seconds` is the time they took.
boost::asio::awaitable<Measurement> measureCount(boost::asio::io_context* io,
                                                 std::shared_ptr<const RequestText> request, std::uint64_t count,
                                                 std::vector<std::unique_ptr<LoadConnection>>* held);

/// Closes and drops the held connections (on the client loop, which owns them).
boost::asio::awaitable<int> releaseHeld(std::vector<std::unique_ptr<LoadConnection>>* held);

} // namespace verdaquin::load
