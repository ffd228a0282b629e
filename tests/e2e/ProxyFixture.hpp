#pragma once
// The built verdaquin binary running as a proxy for one test, with a local HTTPS origin standing
// in for the real services (reached through --connect-to and trusted through --ca-file).

#include <gtest/gtest.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.hpp"
#include "tests/support/ProxyClient.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestCA.hpp"
#include "tests/support/TestHTTPServer.hpp"

namespace verdaquin::test {

class ProxyFixture : public ::testing::Test {
protected:
    TempDir dir;
    TestCA originCA;
    std::string originCAFile = (dir.path() / "origin-ca.pem").string();
    std::string stateDir = (dir.path() / "state").string();
    std::unique_ptr<ChildProcess> proxy;
    int proxyPort = 0;
    /// Where the proxy listens (its port is chosen by the system); clients reach it on 127.0.0.1.
    std::string listenAddress = "127.0.0.1";
    /// Runs the proxy through this command (`prlimit ...`, `ip netns exec ...`) when not empty.
    std::vector<std::string> launcher;

    ProxyFixture() { originCA.writeCA(originCAFile); }
    ~ProxyFixture() override { stopProxy(); }

    /// Starts `verdaquin run` with the given connect-to overrides and extra arguments.
    void startProxy(const std::vector<ConnectTo>& routes, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = launcher;
        const std::string listen = listenAddress.find(':') == std::string::npos ? listenAddress : "[" + listenAddress + "]";
        argv.insert(argv.end(), {verdaquinBinary(), "run", "--state-dir", stateDir, "--listen", listen + ":0", "--ca-file",
                                 originCAFile});
        for (const auto& r : routes) {
            argv.push_back("--connect-to");
            argv.push_back(r.text());
        }
        if (std::find(extra.begin(), extra.end(), "--proxy-base") == extra.end()) {
            argv.push_back("--no-rules-refresh");
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        proxy = std::make_unique<ChildProcess>(argv);
        auto line = proxy->waitForOutput("engine listening on " + listenAddress + ":", std::chrono::seconds(20));
        ASSERT_TRUE(line) << proxy->output();
        proxyPort = std::stoi(line->substr(line->rfind(':') + 1));
        // `exec` and `env` find the proxy through its run file, written just after the engine
        // says it listens: a command run next must find it. (A run that writes none, such as one
        // whose state directory is read-only, goes on after the bound.)
        const auto runFile = std::filesystem::path(stateDir) / "run.json";
        for (int i = 0; i < 500 && !std::filesystem::exists(runFile); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    /// Stops the proxy as a person would: SIGTERM, and a second one when what the test left
    /// open would hold the graceful stop up (a second signal stops at once).
    void stopProxy() {
        if (!proxy) return;
        proxy->signal(SIGTERM);
        if (proxy->wait(std::chrono::seconds(2)) == -1) {
            proxy->signal(SIGTERM);
            proxy->wait(std::chrono::seconds(10));
        }
        proxy.reset();
    }

    std::string proxyURL() const { return "http://127.0.0.1:" + std::to_string(proxyPort); }
    std::string rootCAFile() const { return stateDir + "/ca-cert.pem"; }

    /// curl through the proxy, trusting our root (and nothing else).
    CommandResult curl(std::vector<std::string> args, const std::string& input = {}) {
        std::vector<std::string> argv = {"curl", "-sS", "--proxy", proxyURL(), "--cacert", rootCAFile(),
                                         "--max-time", "60"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runCommand(argv, input, std::chrono::seconds(90));
    }

    /// A client connection through the proxy to `host`:443, TLS done, trusting our root only.
    /// Fails the test (and returns nothing) when the CONNECT or the handshake fails.
    std::unique_ptr<ProxyClient> openTunnel(const std::string& host) {
        auto client = std::make_unique<ProxyClient>(static_cast<std::uint16_t>(proxyPort));
        const int status = client->connect(host + ":443");
        if (status != 200) {
            ADD_FAILURE() << "CONNECT " << host << " answered " << status;
            return nullptr;
        }
        if (!client->startTLS(host, rootCAFile())) {
            ADD_FAILURE() << "TLS handshake through the proxy failed for " << host;
            return nullptr;
        }
        return client;
    }

    /// A loopback port that nothing listens on (bound, then released).
    static std::uint16_t closedPort();
};

inline std::uint16_t ProxyFixture::closedPort() {
    TestHTTPServer probe([](const RecordedRequest&) { return Response::text(200, ""); });
    const std::uint16_t port = probe.port();
    probe.stop();
    return port;
}

} // namespace verdaquin::test
