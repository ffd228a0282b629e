#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "VerdaquinCore/Capture/NftablesCapture.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/TempDir.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// A network namespace of the test's own, removed with everything in it afterwards. Commands
// enter only its network (nsenter rather than `ip netns exec`, which mounts a sysfs of its own
// over /sys and so hides the cgroup hierarchy that nft looks cgroups up in).
struct ScratchNamespace {
    std::string name = "vqt-" + std::to_string(::getpid());
    bool ready = runCommand({"ip", "netns", "add", name}).exitCode == 0;
    ~ScratchNamespace() {
        if (ready) runCommand({"ip", "netns", "del", name});
    }
    CommandResult run(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"nsenter", "--net=/run/netns/" + name});
        return runCommand(argv);
    }
};

// A cgroup of the test's own, directly below the cgroup v2 hierarchy's root (wherever findmnt
// says it is mounted), removed afterwards. `relative` is its path below /sys/fs/cgroup, as nft
// lists it; empty when there is no such hierarchy below /sys/fs/cgroup.
struct ScratchCgroup {
    std::filesystem::path directory;
    std::string relative;
    ScratchCgroup() {
        auto mount = runCommand({"findmnt", "-n", "-t", "cgroup2", "-o", "TARGET"}).output;
        mount = mount.substr(0, mount.find('\n'));
        if (mount.rfind("/sys/fs/cgroup", 0) != 0) return;
        directory = std::filesystem::path(mount) / ("vq-scope-" + std::to_string(::getpid()));
        std::error_code ec;
        if (!std::filesystem::create_directory(directory, ec) || ec) {
            directory.clear();
            return;
        }
        relative = std::filesystem::relative(directory, "/sys/fs/cgroup").string();
    }
    ~ScratchCgroup() {
        if (!directory.empty()) ::rmdir(directory.c_str());
    }
};

// The rules of chain `chain` as nft lists them, one trimmed line each, without the chain's head.
std::vector<std::string> listedRules(const std::string& listing) {
    std::vector<std::string> rules;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const auto begin = line.find_first_not_of(" \t");
        if (begin == std::string::npos) continue;
        line = line.substr(begin);
        if (line.rfind("table ", 0) == 0 || line.rfind("chain ", 0) == 0 || line.rfind("type ", 0) == 0 ||
            line == "}")
            continue;
        rules.push_back(line);
    }
    return rules;
}
} // namespace

// The JSON document that fills our table, loaded by nft into a namespace of the test's own: what
// the kernel then holds, listed in nft's own words, is what the capture enforces. Our own sockets
// are skipped before anything is redirected; each address family goes to its own listener, or is
// let through when there is none. A scope of accounts limits the
// redirects to their sockets; a cgroup scope sends every packet through the scope chain first,
// which lets only the cgroup's own on to the redirects (the kernel holds the cgroup's id: nft
// lists it by looking the id up again).
TEST(NftablesCapture, DocumentLoadsAsTheCaptureRules) {
    if (::geteuid() != 0) GTEST_SKIP() << "loading rules needs root";
    if (runCommand({"nft", "--version"}).exitCode != 0)
        GTEST_SKIP() << "nft is not installed (apt-get install nftables)";
    ScratchNamespace ns;
    if (!ns.ready) GTEST_SKIP() << "cannot create a network namespace (ip netns add failed)";

    using P = NetworkRule::Protocol;
    const std::string unheard = R"(counter packets 0 bytes 0 accept comment "no local listener")";
    struct Case {
        CaptureRules settings;
        NftablesCapture::Ports ports;
        std::vector<std::string> rules;
        NftablesCapture::Scope scope = {};
        std::vector<std::string> scopeRules = {};
    };
    ScratchCgroup cgroup;
    std::vector<Case> cases = {
        {CaptureRules::standard(),
         {40001, 40002},
         {"meta mark 0x56444151 return", "meta nfproto ipv4 tcp dport 443 redirect to :40001", "meta nfproto ipv6 tcp dport 443 redirect to :40002"}},
        {CaptureRules::standard(),
         {40001, 0},
         {"meta mark 0x56444151 return", "meta nfproto ipv4 tcp dport 443 redirect to :40001", "meta nfproto ipv6 tcp dport 443 " + unheard}},
        {{{{"192.0.2.0", "443", 24, P::tcp}, {"2001:db8::", "8443", 32, P::tcp}}},
         {40001, 40002},
         {"meta mark 0x56444151 return", "ip daddr 192.0.2.0/24 tcp dport 443 redirect to :40001",
          "ip6 daddr 2001:db8::/32 tcp dport 8443 redirect to :40002"}},
        {CaptureRules::standard(),
         {40001, 40002},
         {"meta mark 0x56444151 return", "meta nfproto ipv4 meta skuid 1000 tcp dport 443 redirect to :40001",
          "meta nfproto ipv6 meta skuid 1000 tcp dport 443 redirect to :40002"},
         {{1000}, std::nullopt}},
        {{{{"192.0.2.0", "443", 24, P::tcp}}},
         {40001, 0},
         {"meta mark 0x56444151 return", "ip daddr 192.0.2.0/24 meta skuid { 0, 1000, 54321 } tcp dport 443 redirect to :40001"},
         {{54321, 0, 1000}, std::nullopt}},
    };
    if (cgroup.relative.empty()) {
        std::cout << "no cgroup v2 hierarchy below /sys/fs/cgroup: the cgroup scope is not loaded here\n";
    } else {
        cases.push_back({{{{"192.0.2.0", "443", 24, P::tcp}}},
                         {40001, 0},
                         {"meta mark 0x56444151 return", "jump scope",
                          "ip daddr 192.0.2.0/24 meta skuid 1000 tcp dport 443 redirect to :40001"},
                         {{1000}, NftablesCapture::CgroupMatch{cgroup.relative, 1}},
                         {"socket cgroupv2 level 1 \"" + cgroup.relative + "\" return", "accept"}});
    }
    TempDir dir;
    const auto file = (dir.path() / "capture.json").string();
    const auto scopeFile = (dir.path() / "scope.nft").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rules[1]);
        ns.run({"nft", "delete", "table", "inet", "verdaquin"});
        ASSERT_EQ(ns.run({"nft", "add", "table", "inet", "verdaquin"}).exitCode, 0);
        const auto document = NftablesCapture::document(c.settings, c.ports, NftablesCapture::defaultMark, c.scope);
        const auto scopeCommands = NftablesCapture::scopeCommands(c.scope);
        std::ofstream(file) << document.dump();
        std::ofstream(scopeFile) << scopeCommands;
        // Loaded twice: a second load replaces the rules rather than adding a copy.
        for (int i = 0; i < 2; ++i) {
            if (!scopeCommands.empty()) {
                const auto scoped = ns.run({"nft", "-f", scopeFile});
                ASSERT_EQ(scoped.exitCode, 0) << scoped.errors << scopeCommands;
            }
            const auto loaded = ns.run({"nft", "-j", "-f", file});
            ASSERT_EQ(loaded.exitCode, 0) << loaded.errors << document.dump(2);
        }
        const auto listed = ns.run({"nft", "list", "chain", "inet", "verdaquin", "output"});
        ASSERT_EQ(listed.exitCode, 0) << listed.errors;
        EXPECT_NE(listed.output.find("type nat hook output priority -100; policy accept;"), std::string::npos)
            << listed.output;
        EXPECT_EQ(listedRules(listed.output), c.rules) << listed.output;
        const auto scope = ns.run({"nft", "list", "chain", "inet", "verdaquin", NftablesCapture::scopeChain});
        if (c.scopeRules.empty()) {
            EXPECT_NE(scope.exitCode, 0) << scope.output;
        } else {
            EXPECT_EQ(listedRules(scope.output), c.scopeRules) << scope.output << scope.errors;
        }
    }
}
