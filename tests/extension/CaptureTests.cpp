#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "extension/LocalProcess.hpp"
#include "extension/NftablesCapture.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/TempDir.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// A network namespace of the test's own, removed with everything in it afterwards.
struct ScratchNamespace {
    std::string name = "vqt-" + std::to_string(::getpid());
    bool ready = runCommand({"ip", "netns", "add", name}).exitCode == 0;
    ~ScratchNamespace() {
        if (ready) runCommand({"ip", "netns", "del", name});
    }
    CommandResult run(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"ip", "netns", "exec", name});
        return runCommand(argv);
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
// let through when there is none; UDP is counted and let through.
TEST(NftablesCapture, DocumentLoadsAsTheCaptureRules) {
    if (::geteuid() != 0) GTEST_SKIP() << "loading rules needs root";
    if (runCommand({"nft", "--version"}).exitCode != 0)
        GTEST_SKIP() << "nft is not installed (apt-get install nftables)";
    ScratchNamespace ns;
    if (!ns.ready) GTEST_SKIP() << "cannot create a network namespace (ip netns add failed)";

    using P = NetworkRule::Protocol;
    const std::string declined = R"(counter packets 0 bytes 0 accept comment "declined: no host name")";
    const std::string unheard = R"(counter packets 0 bytes 0 accept comment "no local listener")";
    struct Case {
        TransparentProxyNetworkSettings settings;
        NftablesCapture::Ports ports;
        std::vector<std::string> rules;
    };
    const Case cases[] = {
        {TransparentProxyNetworkSettings::standard(),
         {40001, 40002},
         {"meta mark 0x56444151 return", "meta nfproto ipv4 tcp dport 443 redirect to :40001",
          "meta nfproto ipv4 udp dport 443 " + declined, "meta nfproto ipv6 tcp dport 443 redirect to :40002",
          "meta nfproto ipv6 udp dport 443 " + declined}},
        {TransparentProxyNetworkSettings::standard(),
         {40001, 0},
         {"meta mark 0x56444151 return", "meta nfproto ipv4 tcp dport 443 redirect to :40001",
          "meta nfproto ipv4 udp dport 443 " + declined, "meta nfproto ipv6 tcp dport 443 " + unheard,
          "meta nfproto ipv6 udp dport 443 " + declined}},
        {{"127.0.0.1", {{"192.0.2.0", "443", 24, P::tcp}, {"2001:db8::", "8443", 32, P::tcp}}},
         {40001, 40002},
         {"meta mark 0x56444151 return", "ip daddr 192.0.2.0/24 tcp dport 443 redirect to :40001",
          "ip6 daddr 2001:db8::/32 tcp dport 8443 redirect to :40002"}},
    };
    TempDir dir;
    const auto file = (dir.path() / "capture.json").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rules[1]);
        ns.run({"nft", "delete", "table", "inet", "verdaquin"});
        ASSERT_EQ(ns.run({"nft", "add", "table", "inet", "verdaquin"}).exitCode, 0);
        const auto document = NftablesCapture::document(c.settings, c.ports, NftablesCapture::defaultMark);
        std::ofstream(file) << document.dump();
        // Loaded twice: a second load replaces the rules rather than adding a copy.
        for (int i = 0; i < 2; ++i) {
            const auto loaded = ns.run({"nft", "-j", "-f", file});
            ASSERT_EQ(loaded.exitCode, 0) << loaded.errors << document.dump(2);
        }
        const auto listed = ns.run({"nft", "list", "chain", "inet", "verdaquin", "output"});
        ASSERT_EQ(listed.exitCode, 0) << listed.errors;
        EXPECT_NE(listed.output.find("type nat hook output priority -100; policy accept;"), std::string::npos)
            << listed.output;
        EXPECT_EQ(listedRules(listed.output), c.rules) << listed.output;
    }
}

// The process of a connection's local end is found through the kernel's socket tables: here,
// this test process.
TEST(LocalProcess, FindsTheProcessOwningALocalConnection) {
    asio::io_context io;
    for (const auto& loopback : {asio::ip::address(asio::ip::address_v4::loopback()),
                                 asio::ip::address(asio::ip::address_v6::loopback())}) {
        SCOPED_TRACE(loopback.to_string());
        boost::system::error_code ec;
        tcp::acceptor acceptor(io);
        acceptor.open(tcp::endpoint(loopback, 0).protocol(), ec);
        if (!ec) acceptor.bind(tcp::endpoint(loopback, 0), ec);
        if (ec) {
            if (loopback.is_v6()) continue; // no IPv6 loopback here
            FAIL() << ec.message();
        }
        acceptor.listen();
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        tcp::socket server = acceptor.accept();

        const auto found = LocalProcess::owning(client.local_endpoint());
        ASSERT_TRUE(found);
        EXPECT_EQ(found->pid, ::getpid());
        EXPECT_EQ(found->executable, std::filesystem::read_symlink("/proc/self/exe").string());
        // An end nobody has: nothing.
        EXPECT_FALSE(LocalProcess::owning(tcp::endpoint(loopback, 1)));
    }
}
