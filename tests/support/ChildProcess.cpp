#include "tests/support/ChildProcess.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace verdaquin::test {

namespace {
std::vector<char*> cArgs(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

int decodeStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
} // namespace

CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::milliseconds timeout) {
    std::signal(SIGPIPE, SIG_IGN); // a program that exits early must not kill the test with our write
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    auto args = cArgs(argv);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Nothing else of ours goes with it: a server socket of a test's fake, held open by a
        // child, would keep its peer from seeing the server close it.
        close_range(3, ~0U, 0);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    CommandResult result;
    std::size_t written = 0;
    int inFd = in[1], outFd = out[0], errFd = err[0];
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    } else {
        fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (outFd >= 0 || errFd >= 0) {
        pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        char buf[65536];
        int* readFds[2] = {&outFd, &errFd};
        for (int i = 0; i < 2; ++i) {
            if (*readFds[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t r = read(*readFds[i], buf, sizeof buf);
            if (r <= 0) {
                close(*readFds[i]);
                *readFds[i] = -1;
            } else {
                (i == 0 ? result.output : result.errors).append(buf, static_cast<std::size_t>(r));
            }
        }
        if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t w = write(inFd, input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            if (w < 0 || written == input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    for (int fd : {inFd, outFd, errFd})
        if (fd >= 0) close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = decodeStatus(status);
    return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    int out[2];
    if (pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
    auto args = cArgs(argv);
    pid_ = fork();
    if (pid_ == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close_range(3, ~0U, 0);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    outFd_ = out[0];
    reader_ = std::thread([this] {
        char buf[16384];
        for (;;) {
            ssize_t r = read(outFd_, buf, sizeof buf);
            if (r <= 0) break;
            std::lock_guard<std::mutex> g(mutex_);
            output_.append(buf, static_cast<std::size_t>(r));
            changed_.notify_all();
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        std::lock_guard<std::mutex> g(mutex_);
        exited_ = true;
        exitCode_ = decodeStatus(status);
        changed_.notify_all();
    });
}

ChildProcess::~ChildProcess() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!exited_) kill(pid_, SIGKILL);
    }
    if (reader_.joinable()) reader_.join();
    close(outFd_);
}

std::optional<std::string> ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(mutex_);
    std::optional<std::string> line;
    changed_.wait_for(g, timeout, [&] {
        const auto pos = output_.find(text);
        if (pos != std::string::npos) {
            const auto begin = output_.rfind('\n', pos);
            const auto end = output_.find('\n', pos);
            if (end == std::string::npos) return false; // wait for the whole line
            line = output_.substr(begin == std::string::npos ? 0 : begin + 1,
                                  end - (begin == std::string::npos ? 0 : begin + 1));
            return true;
        }
        return exited_;
    });
    return line;
}

std::string ChildProcess::output() const {
    std::lock_guard<std::mutex> g(mutex_);
    return output_;
}

void ChildProcess::signal(int sig) {
    std::lock_guard<std::mutex> g(mutex_);
    if (!exited_) kill(pid_, sig);
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(mutex_);
    if (!changed_.wait_for(g, timeout, [&] { return exited_; })) return -1;
    return exitCode_;
}

long ChildProcess::residentKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

std::string verdaquinBinary() {
#ifdef VERDAQUIN_BINARY
    return VERDAQUIN_BINARY;
#else
    return "verdaquin";
#endif
}

} // namespace verdaquin::test
