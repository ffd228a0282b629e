#include "VerdaquinCore/Support/Log.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace verdaquin::log {

namespace {

struct Registry {
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::shared_ptr<spdlog::sinks::stderr_sink_mt> console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    std::shared_ptr<spdlog::logger> make(const char* name) {
        auto logger = std::make_shared<spdlog::logger>(name, dist);
        logger->set_level(spdlog::level::info);
        logger->flush_on(spdlog::level::info);
        return logger;
    }
    std::shared_ptr<spdlog::logger> engine, ca, rules, auth, provider, access;
    Registry() {
        console->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%l%$ [%n] %v");
        dist->add_sink(console);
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

void setQuiet(bool quiet) {
    auto& r = registry();
    r.dist->remove_sink(r.console);
    if (!quiet) r.dist->add_sink(r.console);
}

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
    registry().dist->add_sink(sink_);
}

Capture::~Capture() {
    registry().dist->remove_sink(sink_);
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
