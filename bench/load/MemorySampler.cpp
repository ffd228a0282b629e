#include "bench/load/MemorySampler.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace verdaquin::load {

MemorySampler::MemorySampler(pid_t pid, std::chrono::milliseconds period)
    : pid_(pid), period_(period), thread_([this] { run(); }) {}

MemorySampler::~MemorySampler() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

long MemorySampler::residentKiB(pid_t pid) {
    // Plain read(2) into a stack buffer: this runs a hundred times a second beside the load.
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[4096];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    const char* line = std::strstr(text, "\nVmRSS:");
    return line ? std::strtol(line + 7, nullptr, 10) : 0;
}

long MemorySampler::currentKiB() const {
    const long now = residentKiB(pid_);
    std::lock_guard<std::mutex> lock(mutex_);
    peak_ = std::max(peak_, now);
    return now;
}

long MemorySampler::peakKiB() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
}

void MemorySampler::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        const long now = residentKiB(pid_);
        lock.lock();
        peak_ = std::max(peak_, now);
        wake_.wait_for(lock, period_, [this] { return stopping_; });
    }
}

} // namespace verdaquin::load
