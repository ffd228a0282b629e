#include "extension/NftablesCapture.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "VerdaquinCore/Support/Log.hpp"

namespace verdaquin {

namespace {

// The nft program: on PATH, else where Debian puts it (sbin is often missing from PATH).
std::optional<std::string> nftPath() {
    std::vector<std::string> directories;
    if (const char* path = std::getenv("PATH")) {
        std::stringstream stream(path);
        std::string directory;
        while (std::getline(stream, directory, ':'))
            if (!directory.empty()) directories.push_back(directory);
    }
    for (const char* d : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) directories.emplace_back(d);
    for (const auto& directory : directories) {
        const std::string candidate = directory + "/nft";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

struct NftResult {
    int exitCode = -1;
    std::string output;
};

// Runs nft with `args`, feeding `input` on standard input; collects its output and error.
NftResult runNft(const std::vector<std::string>& args, const std::string& input = {}) {
    NftResult result;
    const auto nft = nftPath();
    if (!nft) {
        result.output = "nft not found";
        return result;
    }
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return result;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return result;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("nft"));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        // The daemon's sockets (its listener, live connections) stay with the daemon: held by a
        // child, a closed connection would not end for its peer until the child exits.
        ::close_range(3, ~0U, 0);
        ::execv(nft->c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return result;
    }
    std::size_t written = 0;
    while (written < input.size()) {
        const ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n > 0) {
            result.output.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    while (!result.output.empty() && (result.output.back() == '\n' || result.output.back() == ' '))
        result.output.pop_back();
    return result;
}

std::string family(const std::string& address) { return address.find(':') == std::string::npos ? "ipv4" : "ipv6"; }

std::string hexMark(std::uint32_t mark) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", mark);
    return text;
}

} // namespace

std::optional<std::string> NftablesCapture::unavailableReason() {
    if (::geteuid() != 0)
        return "transparent capture needs root (it installs nftables rules and marks sockets); run it with sudo";
    if (!nftPath()) return "transparent capture needs the nft program; install it with: apt-get install nftables";
    return std::nullopt;
}

std::string NftablesCapture::script(const TransparentProxyNetworkSettings& settings, Ports ports, std::uint32_t mark) {
    std::ostringstream s;
    s << "table " << tableFamily << " " << tableName << " {\n"
      << "\tchain output {\n"
      << "\t\ttype nat hook output priority -100; policy accept;\n"
      << "\t\tmeta mark " << hexMark(mark) << " return\n";
    for (const auto& rule : settings.includedNetworkRules) {
        const std::string nfproto = family(rule.remoteHost);
        const std::uint16_t listener = nfproto == "ipv4" ? ports.ipv4 : ports.ipv6;
        s << "\t\tmeta nfproto " << nfproto;
        if (rule.remotePrefix > 0)
            s << (nfproto == "ipv4" ? " ip daddr " : " ip6 daddr ") << rule.remoteHost << "/" << rule.remotePrefix;
        if (rule.protocol == NetworkRule::Protocol::tcp) {
            s << " tcp dport " << rule.remotePort;
            if (listener != 0)
                s << " redirect to :" << listener << "\n";
            else
                s << " counter accept comment \"no local listener\"\n";
        } else {
            s << " udp dport " << rule.remotePort << " counter accept comment \"declined: no host name\"\n";
        }
    }
    s << "\t}\n}\n";
    return s.str();
}

NftablesCapture::NftablesCapture(std::uint32_t mark) : mark_(mark) {}

NftablesCapture::~NftablesCapture() {
    remove();
    stopWatcher();
}

bool NftablesCapture::tableExists() {
    return runNft({"list", "table", tableFamily, tableName}).exitCode == 0;
}

bool NftablesCapture::removeStaleTable() {
    if (!tableExists()) return false;
    const auto result = runNft({"delete", "table", tableFamily, tableName});
    if (result.exitCode == 0)
        log::provider().warn("removed the capture table {} {} left behind by an earlier run", tableFamily, tableName);
    else
        log::provider().error("cannot remove the capture table {} {} left behind by an earlier run: {}", tableFamily,
                              tableName, result.output);
    return true;
}

std::optional<std::string> NftablesCapture::startWatcher() {
    if (watcherPid_ > 0) return std::nullopt;
    const auto nft = nftPath();
    if (!nft) return "nft not found";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("cannot create the watcher's pipe: ") + std::strerror(errno);
    // Prepared before fork(): the child of a threaded process may only make async-signal-safe
    // calls.
    const std::string path = *nft;
    char* const argv[] = {const_cast<char*>("nft"), const_cast<char*>("delete"), const_cast<char*>("table"),
                          const_cast<char*>(tableFamily), const_cast<char*>(tableName), nullptr};
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return std::string("cannot start the watcher: ") + std::strerror(error);
    }
    if (pid == 0) {
        // The watcher outlives a Ctrl-C or a terminal hang-up aimed at the whole process group:
        // it has a table to remove first.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Hold nothing of the parent's (its sockets, its output pipes) but the read end.
        ::dup2(fds[0], 3);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::close_range(4, ~0U, 0);
        char byte;
        while (::read(3, &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(3);
        ::execv(path.c_str(), argv);
        ::_exit(127);
    }
    ::close(fds[0]);
    watcherPid_ = pid;
    watcherPipe_ = fds[1];
    log::provider().debug("capture watcher running as pid {}", pid);
    return std::nullopt;
}

void NftablesCapture::stopWatcher() {
    if (watcherPid_ <= 0) return;
    ::close(watcherPipe_);
    watcherPipe_ = -1;
    // It deletes the (already removed) table and exits at once; wait a little for it.
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        const pid_t done = ::waitpid(watcherPid_, &status, WNOHANG);
        if (done == watcherPid_ || (done < 0 && errno != EINTR)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    watcherPid_ = -1;
}

std::optional<std::string> NftablesCapture::install(const TransparentProxyNetworkSettings& settings, Ports ports) {
    if (auto why = unavailableReason()) return why;
    if (auto why = startWatcher()) return why;
    // One transaction: the table appears whole or not at all.
    const auto result = runNft({"-f", "-"}, script(settings, ports, mark_));
    if (result.exitCode != 0) {
        if (tableExists()) runNft({"delete", "table", tableFamily, tableName});
        return "nft refused the capture rules: " + (result.output.empty() ? std::string("no reason given") : result.output);
    }
    installed_ = true;
    return std::nullopt;
}

void NftablesCapture::remove() {
    if (!installed_) return;
    installed_ = false;
    const auto result = runNft({"delete", "table", tableFamily, tableName});
    if (result.exitCode != 0 && tableExists())
        log::provider().error("cannot remove the capture table {} {}: {}", tableFamily, tableName, result.output);
}

} // namespace verdaquin
