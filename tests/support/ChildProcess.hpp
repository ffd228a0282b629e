#pragma once
// Running real programs from tests: the built verdaquin binary, curl, openssl, python3.
//
//   auto r = verdaquin::test::runCommand({"curl", "-s", url});          // waits; exit code + output
//   verdaquin::test::ChildProcess proxy({binary, "run", "--listen", "127.0.0.1:0"});
//   auto line = proxy.waitForOutput("engine listening on 127.0.0.1:", 10s); // the line, or nothing
//   proxy.signal(SIGTERM); int code = proxy.wait(5s);

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace verdaquin::test {

struct CommandResult {
    int exitCode = -1;   ///< -1 when it could not run or was killed by a signal
    std::string output;  ///< standard output
    std::string errors;  ///< standard error
};

/// Runs `argv` with `input` on standard input and waits for it (killed after `timeout`).
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

/// A program running beside the test; its standard output and error are collected together.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    /// Kills the process if it is still running.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    /// Waits until some output line contains `text`; returns that whole line.
    std::optional<std::string> waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
    /// Everything printed so far.
    std::string output() const;
    void signal(int sig);
    /// Waits for the exit; the exit code, or -1 (signal or still running after `timeout`).
    int wait(std::chrono::milliseconds timeout);
    /// Resident memory in KiB (VmRSS), 0 when unknown.
    long residentKiB() const;

private:
    pid_t pid_ = -1;
    int outFd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    bool exited_ = false;
    int exitCode_ = -1;
};

/// The built verdaquin binary.
std::string verdaquinBinary();

} // namespace verdaquin::test
