#include "VerdaquinCore/Support/Log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

namespace verdaquin::log {

namespace {

// A pipe takes a write of up to this many bytes whole, never interleaved with another writer's.
constexpr std::size_t kWholeWrite = 4096;

void writeAll(const char* at, std::size_t left) {
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, at, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // nowhere to report it
        at += n;
        left -= static_cast<std::size_t>(n);
    }
}

// What this thread's LineBatch holds; `wake` is empty while the thread has none.
struct HeldLines {
    std::function<void()> wake;
    std::chrono::milliseconds quiet{0};
    // When this thread last logged a line: one after a quiet spell is written at once.
    spdlog::log_clock::time_point lastLine{};
    bool wakeAsked = false;
    spdlog::memory_buf_t lines;
};

HeldLines& heldLines() {
    thread_local HeldLines held;
    return held;
}

void writeHeld() {
    HeldLines& held = heldLines();
    held.wakeAsked = false;
    if (held.lines.size() == 0) return;
    writeAll(held.lines.data(), held.lines.size());
    held.lines.clear();
}

// Every logger's one sink. Lines go to standard error in whole writes (one line, or the lines a
// loop's LineBatch held), with no lock held: the engine's loops log from several threads (an
// access line per request), and a lock held across the write made one loop sleep on the other's
// system call. Whole lines per write keep them whole where they meet in a pipe or a file.
// Captures (tests) are the only shared state, and they are looked at only while one exists.
class LineSink final : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg& msg) override {
        if (console_.load(std::memory_order_relaxed)) writeLine(msg);
        if (captures_.load(std::memory_order_acquire) == 0) return;
        std::lock_guard<std::mutex> hold(lock_);
        for (const auto& capture : captureSinks_) capture->log(msg);
    }
    void flush() override {}
    // The format is this sink's own; the loggers never set one.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    void setConsole(bool on) { console_.store(on, std::memory_order_relaxed); }
    void addCapture(std::shared_ptr<spdlog::sinks::sink> capture) {
        std::lock_guard<std::mutex> hold(lock_);
        captureSinks_.push_back(std::move(capture));
        captures_.store(captureSinks_.size(), std::memory_order_release);
    }
    void removeCapture(const std::shared_ptr<spdlog::sinks::sink>& capture) {
        std::lock_guard<std::mutex> hold(lock_);
        std::erase(captureSinks_, capture);
        captures_.store(captureSinks_.size(), std::memory_order_release);
    }

private:
    static void writeLine(const spdlog::details::log_msg& msg) {
        // The formatter keeps the last second it formatted: one per thread, so none is shared.
        thread_local spdlog::pattern_formatter formatter("%Y-%m-%dT%H:%M:%S.%e %l [%n] %v");
        thread_local spdlog::memory_buf_t line;
        line.clear();
        formatter.format(msg, line);
        HeldLines& held = heldLines();
        const bool quietSpell = held.lines.size() == 0 && msg.time - held.lastLine >= held.quiet;
        held.lastLine = msg.time;
        if (!held.wake || msg.level >= spdlog::level::warn || quietSpell) {
            writeHeld();
            writeAll(line.data(), line.size());
            return;
        }
        if (held.lines.size() + line.size() > kWholeWrite) writeHeld();
        if (line.size() > kWholeWrite) {
            writeAll(line.data(), line.size());
            return;
        }
        held.lines.append(line.data(), line.data() + line.size());
        if (!held.wakeAsked) {
            held.wakeAsked = true;
            held.wake();
        }
    }

    std::atomic<bool> console_{true};
    std::atomic<std::size_t> captures_{0};
    std::mutex lock_;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> captureSinks_;
};

struct Registry {
    std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
    std::shared_ptr<spdlog::logger> make(const char* name) {
        auto logger = std::make_shared<spdlog::logger>(name, sink);
        logger->set_level(spdlog::level::info);
        return logger;
    }
    std::shared_ptr<spdlog::logger> engine, ca, rules, auth, provider, access;
    Registry() {
        engine = make("engine");
        ca = make("ca");
        rules = make("rules");
        auth = make("auth");
        provider = make("provider");
        access = make("access");
    }
    void forEach(auto&& fn) {
        for (auto* l : {&engine, &ca, &rules, &auth, &provider}) fn(**l);
    }
};

Registry& registry() {
    static Registry r;
    return r;
}

} // namespace

LineBatch::LineBatch(std::function<void()> wake, std::chrono::milliseconds quiet) {
    HeldLines& held = heldLines();
    held.wake = std::move(wake);
    held.quiet = quiet;
    held.lastLine = {};
}

LineBatch::~LineBatch() {
    writeHeld();
    heldLines().wake = nullptr;
}

void flushLines() { writeHeld(); }

spdlog::logger& engine() { return *registry().engine; }
spdlog::logger& ca() { return *registry().ca; }
spdlog::logger& rules() { return *registry().rules; }
spdlog::logger& auth() { return *registry().auth; }
spdlog::logger& provider() { return *registry().provider; }
spdlog::logger& access() { return *registry().access; }

void setAccessLog(bool enabled) { registry().access->set_level(enabled ? spdlog::level::info : spdlog::level::off); }

void setVerbose(bool verbose) {
    registry().forEach([&](spdlog::logger& l) { l.set_level(verbose ? spdlog::level::debug : spdlog::level::info); });
}

void setQuiet(bool quiet) { registry().sink->setConsole(!quiet); }

struct Capture::Sink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string line(msg.logger_name.data(), msg.logger_name.size());
        line += ": ";
        line.append(msg.payload.data(), msg.payload.size());
        lines.push_back(std::move(line));
    }
    void flush_() override {}
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> g(mutex_);
        return lines;
    }
    void reset() {
        std::lock_guard<std::mutex> g(mutex_);
        lines.clear();
    }
};

Capture::Capture() : sink_(std::make_shared<Sink>()) {
    // Debug lines are captured too, so tests can check that nothing secret is logged at any level.
    setVerbose(true);
    registry().sink->addCapture(sink_);
}

Capture::~Capture() {
    registry().sink->removeCapture(sink_);
    setVerbose(false);
}

std::vector<std::string> Capture::lines() const { return sink_->snapshot(); }

bool Capture::contains(std::string_view text) const { return count(text) > 0; }

std::size_t Capture::count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : sink_->snapshot())
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

void Capture::clear() { sink_->reset(); }

} // namespace verdaquin::log
