#include "bench/load/LoadScenarios.hpp"

#include <algorithm>

#include "bench/load/ProcessUsage.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace verdaquin::load {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

std::int64_t nanosBetween(TimePoint from, TimePoint to) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

// Waits for a set of coroutines spawned on the same loop to finish.
struct Join {
    explicit Join(asio::io_context& io) : timer(io, TimePoint::max()) {}
    std::size_t pending = 0;
    asio::steady_timer timer;
    void finished() {
        if (--pending == 0) timer.cancel();
    }
};

template <typename Work> void spawnJoined(asio::io_context& io, const std::shared_ptr<Join>& join, Work work) {
    ++join->pending;
    asio::co_spawn(io, std::move(work), [join](std::exception_ptr) { join->finished(); });
}

asio::awaitable<void> waitAll(std::shared_ptr<Join> join) {
    while (join->pending > 0) co_await join->timer.async_wait(awaitTuple);
}

// A short pause after a failure, so that a dead peer does not turn a worker into a busy loop.
asio::awaitable<void> pause(asio::io_context* io, std::chrono::milliseconds duration) {
    asio::steady_timer timer(*io, duration);
    co_await timer.async_wait(awaitTuple);
}

bool answerIsRight(const ResponseSummary& response, const RequestText& request) {
    return response.status == 200 && response.bodyBytes == request.expectedBodyBytes;
}

std::string describe(const ResponseSummary& response) {
    return "status " + std::to_string(response.status) + ", " + std::to_string(response.bodyBytes) + " body bytes";
}

std::string downloadRequest(const std::string& host, std::uint64_t bytes) {
    return "GET /big?bytes=" + std::to_string(bytes) + " HTTP/1.1\r\nHost: " + host +
           "\r\nUser-Agent: verdaquin-load\r\nAccept: */*\r\n\r\n";
}

// State shared by the workers of one keep-alive or new-connection measurement.
struct RequestLoad {
    asio::io_context* io;
    const Route* route;
    std::shared_ptr<const RequestText> request;
    LoadConnection::Registry* registry;
    TimePoint from;
    TimePoint until;
    Measurement result;

    void record(TimePoint start, TimePoint end, std::uint64_t bodyBytes) {
        if (end < from || end > until) return;
        ++result.completed;
        result.bytes += bodyBytes;
        result.latency.nanoseconds.push_back(nanosBetween(start, end));
    }
};

asio::awaitable<void> keepAliveWorker(std::shared_ptr<RequestLoad> load, std::unique_ptr<LoadConnection> connection) {
    const auto request = asio::buffer(load->request->bytes);
    for (;;) {
        if (load->registry->aborted()) co_return;
        const TimePoint start = Clock::now();
        if (start >= load->until) co_return;
        bool failed = false;
        try {
            if (!connection->isOpen()) {
                connection = std::make_unique<LoadConnection>(*load->io, *load->route, load->registry);
                co_await connection->open();
            }
            const ResponseSummary response = co_await connection->exchange(request, nullptr);
            if (answerIsRight(response, *load->request)) {
                load->record(start, Clock::now(), response.bodyBytes);
            } else {
                load->result.fail(describe(response));
            }
            if (!response.keepAlive) connection->close();
        } catch (const std::exception& e) {
            load->result.fail(e.what());
            connection->close();
            failed = true;
        }
        if (failed) co_await pause(load->io, std::chrono::milliseconds(20));
    }
}

asio::awaitable<void> newConnectionWorker(std::shared_ptr<RequestLoad> load) {
    const auto request = asio::buffer(load->request->bytes);
    for (;;) {
        if (load->registry->aborted()) co_return;
        const TimePoint start = Clock::now();
        if (start >= load->until) co_return;
        bool failed = false;
        try {
            // Closed without a TLS close_notify, as most clients do when they are done.
            LoadConnection connection(*load->io, *load->route, load->registry);
            co_await connection.open();
            const ResponseSummary response = co_await connection.exchange(request, nullptr);
            if (answerIsRight(response, *load->request)) {
                load->record(start, Clock::now(), response.bodyBytes);
            } else {
                load->result.fail(describe(response));
            }
        } catch (const std::exception& e) {
            load->result.fail(e.what());
            failed = true;
        }
        if (failed) co_await pause(load->io, std::chrono::milliseconds(20));
    }
}

// Opens one connection for `into[index]`; a failure leaves it empty and is counted.
asio::awaitable<void> openOne(asio::io_context* io, const Route* route, LoadConnection::Registry* registry,
                              std::vector<std::unique_ptr<LoadConnection>>* into, std::size_t index,
                              Measurement* result) {
    auto connection = std::make_unique<LoadConnection>(*io, *route, registry);
    try {
        co_await connection->open();
        (*into)[index] = std::move(connection);
    } catch (const std::exception& e) {
        result->fail(e.what());
    }
}

// Shared by the workers that open or use a list of held connections.
struct HeldWork {
    asio::io_context* io;
    const Route* route;
    std::shared_ptr<const RequestText> request;
    LoadConnection::Registry* registry;
    std::vector<std::unique_ptr<LoadConnection>>* held;
    std::size_t total = 0;
    std::size_t next = 0;
    std::uint64_t succeeded = 0;
    std::uint64_t failed = 0;
};

asio::awaitable<void> openHeldWorker(std::shared_ptr<HeldWork> work) {
    const auto request = asio::buffer(work->request->bytes);
    while (work->next < work->total) {
        ++work->next;
        if (work->registry->aborted()) co_return;
        auto connection = std::make_unique<LoadConnection>(*work->io, *work->route, work->registry);
        try {
            co_await connection->open();
            const ResponseSummary response = co_await connection->exchange(request, nullptr);
            if (answerIsRight(response, *work->request) && response.keepAlive) {
                work->held->push_back(std::move(connection));
                ++work->succeeded;
                continue;
            }
        } catch (const std::exception&) {
        }
        ++work->failed;
    }
}

asio::awaitable<void> requestOnEachWorker(std::shared_ptr<HeldWork> work) {
    const auto request = asio::buffer(work->request->bytes);
    while (work->next < work->held->size()) {
        LoadConnection& connection = *(*work->held)[work->next++];
        try {
            const ResponseSummary response = co_await connection.exchange(request, nullptr);
            if (answerIsRight(response, *work->request)) ++work->succeeded;
        } catch (const std::exception&) {
        }
    }
}

// Reads the CPU time of `pid` as the measuring window opens and as it closes. It runs on the
// client loop beside the workers, so a reading is late by at most one of their steps.
asio::awaitable<void> watchCpu(std::shared_ptr<RequestLoad> load, pid_t pid) {
    asio::steady_timer timer(*load->io, load->from);
    co_await timer.async_wait(awaitTuple);
    const double start = processCpuSeconds(pid);
    timer.expires_at(load->until);
    co_await timer.async_wait(awaitTuple);
    const double end = processCpuSeconds(pid);
    if (start >= 0 && end >= start) load->result.proxyCpuSeconds = end - start;
}

// Shared by the workers of a fixed number of requests.
struct CountedWork {
    std::shared_ptr<const RequestText> request;
    std::uint64_t remaining = 0;
    Measurement result;
};

asio::awaitable<void> countedWorker(std::shared_ptr<CountedWork> work, LoadConnection* connection) {
    const auto request = asio::buffer(work->request->bytes);
    while (work->remaining > 0) {
        --work->remaining;
        try {
            const TimePoint start = Clock::now();
            const ResponseSummary response = co_await connection->exchange(request, nullptr);
            if (answerIsRight(response, *work->request)) {
                ++work->result.completed;
                work->result.bytes += response.bodyBytes;
                work->result.latency.nanoseconds.push_back(nanosBetween(start, Clock::now()));
            } else {
                work->result.fail(describe(response));
            }
            if (!response.keepAlive) co_return;
        } catch (const std::exception& e) {
            work->result.fail(e.what());
            co_return;
        }
    }
}

} // namespace

double Samples::percentileMicros(double p) const {
    if (nanoseconds.empty()) return 0;
    std::vector<std::int64_t> sorted = nanoseconds;
    const auto rank = static_cast<std::size_t>(std::clamp(p / 100.0, 0.0, 1.0) * static_cast<double>(sorted.size() - 1) + 0.5);
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(rank), sorted.end());
    return static_cast<double>(sorted[rank]) / 1000.0;
}

void Measurement::fail(const std::string& what) {
    if (errors++ == 0) firstError = what;
}

asio::awaitable<Measurement> measureRequests(asio::io_context* io, const Route* route,
                                             std::shared_ptr<const RequestText> request, int connections,
                                             Timing timing, LoadConnection::Registry* registry, pid_t cpuOf) {
    // Connections are opened before the clock starts: this measures requests, not handshakes.
    Measurement opening;
    std::vector<std::unique_ptr<LoadConnection>> opened(static_cast<std::size_t>(connections));
    {
        auto join = std::make_shared<Join>(*io);
        for (std::size_t i = 0; i < opened.size(); ++i)
            spawnJoined(*io, join, openOne(io, route, registry, &opened, i, &opening));
        co_await waitAll(join);
    }
    auto load = std::make_shared<RequestLoad>();
    load->io = io;
    load->route = route;
    load->request = std::move(request);
    load->registry = registry;
    load->from = Clock::now() + timing.warmup;
    load->until = load->from + timing.measure;
    load->result.errors = opening.errors;
    load->result.firstError = opening.firstError;
    load->result.latency.nanoseconds.reserve(1 << 18);
    auto join = std::make_shared<Join>(*io);
    if (cpuOf > 0) spawnJoined(*io, join, watchCpu(load, cpuOf));
    for (auto& connection : opened) {
        if (!connection) connection = std::make_unique<LoadConnection>(*io, *route, registry);
        spawnJoined(*io, join, keepAliveWorker(load, std::move(connection)));
    }
    co_await waitAll(join);
    load->result.seconds = std::chrono::duration<double>(timing.measure).count();
    co_return std::move(load->result);
}

asio::awaitable<Measurement> measureDownload(asio::io_context* io, const Route* route, std::uint64_t bytes,
                                             Timing timing, LoadConnection::Registry* registry) {
    Measurement result;
    const std::string warmRequest = downloadRequest(route->host, std::min<std::uint64_t>(bytes, 16u << 20));
    const std::string request = downloadRequest(route->host, bytes);
    auto connection = std::make_unique<LoadConnection>(*io, *route, registry);
    try {
        co_await connection->open();
        const TimePoint warmEnd = Clock::now() + timing.warmup;
        do {
            co_await connection->exchange(asio::buffer(warmRequest), nullptr);
        } while (Clock::now() < warmEnd && !registry->aborted());
    } catch (const std::exception& e) {
        result.fail(e.what());
        co_return result;
    }
    const TimePoint start = Clock::now();
    TimePoint end = start;
    while (!registry->aborted()) {
        try {
            if (!connection->isOpen()) {
                connection = std::make_unique<LoadConnection>(*io, *route, registry);
                co_await connection->open();
            }
            const TimePoint begun = Clock::now();
            const ResponseSummary response = co_await connection->exchange(asio::buffer(request), nullptr);
            end = Clock::now();
            if (response.status == 200 && response.bodyBytes == bytes) {
                ++result.completed;
                result.bytes += response.bodyBytes;
                result.latency.nanoseconds.push_back(nanosBetween(begun, end));
            } else {
                result.fail(describe(response));
            }
        } catch (const std::exception& e) {
            result.fail(e.what());
            connection->close();
            end = Clock::now();
        }
        if (end - start >= timing.measure && (result.completed > 0 || result.errors > 2)) break;
    }
    result.seconds = std::chrono::duration<double>(end - start).count();
    co_return result;
}

asio::awaitable<EventMeasurement> measureEvents(asio::io_context* io, const Route* route, int events,
                                                std::int64_t gapMicros, Timing timing,
                                                LoadConnection::Registry* registry) {
    EventMeasurement result;
    const std::string request = "GET /sse?events=" + std::to_string(events) + "&gap_us=" + std::to_string(gapMicros) +
                                " HTTP/1.1\r\nHost: " + route->host +
                                "\r\nUser-Agent: verdaquin-load\r\nAccept: text/event-stream\r\n\r\n";
    auto connection = std::make_unique<LoadConnection>(*io, *route, registry);
    std::vector<TimePoint> arrivals;
    arrivals.reserve(static_cast<std::size_t>(events) + 1);
    const TimePoint warmEnd = Clock::now() + timing.warmup;
    TimePoint measureStart{};
    bool warm = false;
    int streams = 0;
    while (!registry->aborted()) {
        const TimePoint begun = Clock::now();
        if (!warm && begun >= warmEnd) {
            warm = true;
            measureStart = begun;
        }
        if (warm && begun - measureStart >= timing.measure && streams >= 3) break;
        bool failed = false;
        try {
            if (!connection->isOpen()) {
                connection = std::make_unique<LoadConnection>(*io, *route, registry);
                co_await connection->open();
            }
            arrivals.clear();
            const TimePoint start = Clock::now();
            const ResponseSummary response = co_await connection->exchange(asio::buffer(request), &arrivals);
            if (response.status != 200 || arrivals.size() != static_cast<std::size_t>(events)) {
                result.streams.fail(describe(response) + ", " + std::to_string(arrivals.size()) + " events");
            } else if (warm) {
                ++streams;
                ++result.streams.completed;
                result.streams.bytes += response.bodyBytes;
                result.streams.latency.nanoseconds.push_back(nanosBetween(start, arrivals.front()));
                for (std::size_t i = 1; i < arrivals.size(); ++i)
                    result.gaps.nanoseconds.push_back(nanosBetween(arrivals[i - 1], arrivals[i]));
            }
            if (!response.keepAlive) connection->close();
        } catch (const std::exception& e) {
            result.streams.fail(e.what());
            connection->close();
            failed = true;
        }
        if (failed) {
            if (result.streams.errors > 5) break;
            co_await pause(io, std::chrono::milliseconds(20));
        }
    }
    result.streams.seconds = std::chrono::duration<double>(Clock::now() - measureStart).count();
    co_return result;
}

asio::awaitable<Measurement> measureNewConnections(asio::io_context* io, const Route* route,
                                                   std::shared_ptr<const RequestText> request, int concurrency,
                                                   Timing timing, LoadConnection::Registry* registry) {
    auto load = std::make_shared<RequestLoad>();
    load->io = io;
    load->route = route;
    load->request = std::move(request);
    load->registry = registry;
    load->from = Clock::now() + timing.warmup;
    load->until = load->from + timing.measure;
    load->result.latency.nanoseconds.reserve(1 << 16);
    auto join = std::make_shared<Join>(*io);
    for (int i = 0; i < concurrency; ++i) spawnJoined(*io, join, newConnectionWorker(load));
    co_await waitAll(join);
    load->result.seconds = std::chrono::duration<double>(timing.measure).count();
    co_return std::move(load->result);
}

asio::awaitable<std::uint64_t> openHeld(asio::io_context* io, const Route* route,
                                        std::shared_ptr<const RequestText> request, int count, int concurrency,
                                        LoadConnection::Registry* registry,
                                        std::vector<std::unique_ptr<LoadConnection>>* into) {
    auto work = std::make_shared<HeldWork>();
    work->io = io;
    work->route = route;
    work->request = std::move(request);
    work->registry = registry;
    work->held = into;
    work->total = static_cast<std::size_t>(count);
    into->reserve(into->size() + work->total);
    auto join = std::make_shared<Join>(*io);
    for (int i = 0; i < concurrency; ++i) spawnJoined(*io, join, openHeldWorker(work));
    co_await waitAll(join);
    co_return work->failed;
}

asio::awaitable<std::uint64_t> requestOnEach(asio::io_context* io, std::shared_ptr<const RequestText> request,
                                             int concurrency, std::vector<std::unique_ptr<LoadConnection>>* held) {
    auto work = std::make_shared<HeldWork>();
    work->io = io;
    work->request = std::move(request);
    work->held = held;
    auto join = std::make_shared<Join>(*io);
    for (int i = 0; i < concurrency; ++i) spawnJoined(*io, join, requestOnEachWorker(work));
    co_await waitAll(join);
    co_return work->succeeded;
}

asio::awaitable<Measurement> measureCount(asio::io_context* io, std::shared_ptr<const RequestText> request,
                                          std::uint64_t count, std::vector<std::unique_ptr<LoadConnection>>* held) {
    auto work = std::make_shared<CountedWork>();
    work->request = std::move(request);
    work->remaining = count;
    work->result.latency.nanoseconds.reserve(static_cast<std::size_t>(count));
    const TimePoint start = Clock::now();
    auto join = std::make_shared<Join>(*io);
    for (auto& connection : *held) spawnJoined(*io, join, countedWorker(work, connection.get()));
    co_await waitAll(join);
    work->result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Requests no worker could send (their connections failed) are errors too.
    if (work->remaining > 0) {
        if (work->result.errors == 0) work->result.firstError = std::to_string(work->remaining) + " requests not sent";
        work->result.errors += work->remaining;
    }
    co_return std::move(work->result);
}

asio::awaitable<int> releaseHeld(std::vector<std::unique_ptr<LoadConnection>>* held) {
    const int count = static_cast<int>(held->size());
    held->clear();
    co_return count;
}

} // namespace verdaquin::load
