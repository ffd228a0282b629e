#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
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

// nft itself judges the table we would install (check mode: nothing is applied).
TEST(NftablesCapture, ScriptIsAcceptedByNft) {
    if (::geteuid() != 0) GTEST_SKIP() << "nft --check needs root";
    if (runCommand({"nft", "--version"}).exitCode != 0) GTEST_SKIP() << "nft is not installed (apt-get install nftables)";
    TempDir dir;
    for (NftablesCapture::Ports ports : {NftablesCapture::Ports{40001, 40002}, NftablesCapture::Ports{40001, 0}}) {
        const std::string script =
            NftablesCapture::script(TransparentProxyNetworkSettings::standard(), ports, NftablesCapture::defaultMark);
        const auto file = dir.path() / "capture.nft";
        std::ofstream(file) << script;
        const auto checked = runCommand({"nft", "--check", "-f", file.string()});
        EXPECT_EQ(checked.exitCode, 0) << checked.output << checked.errors << script;
        // Our own sockets are skipped before anything is redirected.
        EXPECT_LT(script.find("meta mark 0x56444151 return"), script.find("redirect"));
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
