// Naming the local process behind an accepted connection: real loopback connections opened by
// this test process and by real programs (python3, curl) running beside it.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "VerdaquinCore/InterceptEngine/SocketOwnerLookup.hpp"
#include "VerdaquinCore/InterceptEngine/SocketProcessLookup.hpp"
#include "tests/support/ChildProcess.hpp"

using namespace verdaquin;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using verdaquin::test::ChildProcess;

namespace {

// A python3 client that opens `count` connections to `port`, says so, and holds them.
std::vector<std::string> pythonHolding(unsigned short port, int count) {
    return {"python3", "-c",
            "import socket, sys, time\n"
            "held = [socket.create_connection(('127.0.0.1', int(sys.argv[1]))) for _ in range(int(sys.argv[2]))]\n"
            "print('connected', flush=True)\n"
            "time.sleep(60)\n",
            std::to_string(port), std::to_string(count)};
}

// curl sends its request and waits for an answer that never comes, holding the connection.
std::vector<std::string> curlHolding(unsigned short port) {
    return {"curl", "-s", "--max-time", "60", "http://127.0.0.1:" + std::to_string(port) + "/"};
}

// How the kernel names this test program in /proc/PID/comm: its file name, cut to 15 bytes.
std::string ownCommand() { return std::string(program_invocation_short_name).substr(0, 15); }

struct Listener {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};

    unsigned short port() const { return acceptor.local_endpoint().port(); }

    // The next connection, or nothing if none arrives within a few seconds.
    std::unique_ptr<tcp::socket> accept() {
        auto socket = std::make_unique<tcp::socket>(io);
        std::optional<boost::system::error_code> outcome;
        acceptor.async_accept(*socket, [&](const boost::system::error_code& ec) { outcome = ec; });
        io.restart();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!outcome && std::chrono::steady_clock::now() < deadline) io.run_one_until(deadline);
        if (!outcome) {
            acceptor.cancel();
            io.restart();
            io.run();
        }
        return outcome && !*outcome ? std::move(socket) : nullptr;
    }
};

void expectNamed(const std::optional<LocalProcessName>& found, pid_t pid, const std::string& command) {
    ASSERT_TRUE(found.has_value()) << "nothing found where pid " << pid << " (" << command << ") was expected";
    EXPECT_EQ(found->pid, pid);
    EXPECT_EQ(found->command, command);
}

} // namespace

// The client end of a connection is named after the process holding it, whether that is this
// process or a program running beside it.
TEST(SocketProcessLookupTest, NamesTheProcessHoldingTheClientEnd) {
    struct Case {
        const char* what;
        const char* command; // nullptr: this test process connects itself
    };
    for (const Case c : {Case{"this process", nullptr}, Case{"python3", "python3"}, Case{"curl", "curl"}}) {
        SCOPED_TRACE(c.what);
        Listener listener;
        std::unique_ptr<ChildProcess> child;
        tcp::socket ownClient(listener.io);
        if (c.command == nullptr) {
            ownClient.connect(listener.acceptor.local_endpoint());
        } else if (std::string(c.command) == "python3") {
            child = std::make_unique<ChildProcess>(pythonHolding(listener.port(), 1));
        } else {
            child = std::make_unique<ChildProcess>(curlHolding(listener.port()));
        }
        const auto accepted = listener.accept();
        ASSERT_NE(accepted, nullptr);

        SocketOwnerLookup owners;
        SocketProcessLookup processes;
        const auto found = processes.processOf(*accepted, owners);
        if (child) {
            expectNamed(found, child->pid(), c.command);
        } else {
            expectNamed(found, ::getpid(), ownCommand());
        }
    }
}

// Once the client's socket is gone (closed, or its process killed) nobody is named, and the
// connection the client had opened still has an end on our side to ask about.
TEST(SocketProcessLookupTest, NamesNobodyOnceTheClientEndIsGone) {
    struct Case {
        const char* what;
        bool childKilled; // otherwise this process closes its own client socket
    };
    for (const Case c : {Case{"client socket closed", false}, Case{"client process killed", true}}) {
        SCOPED_TRACE(c.what);
        Listener listener;
        tcp::socket ownClient(listener.io);
        std::unique_ptr<ChildProcess> child;
        if (c.childKilled) {
            child = std::make_unique<ChildProcess>(pythonHolding(listener.port(), 1));
        } else {
            ownClient.connect(listener.acceptor.local_endpoint());
        }
        const auto accepted = listener.accept();
        ASSERT_NE(accepted, nullptr);
        SocketOwnerLookup owners;
        SocketProcessLookup processes;
        const pid_t holder = child ? child->pid() : ::getpid();
        ASSERT_TRUE(processes.processOf(*accepted, owners).has_value());

        if (child) {
            child->signal(SIGKILL);
            ASSERT_EQ(child->wait(10s), -1);
        } else {
            ownClient.close();
        }
        // The holder found before is remembered, and must not be named from memory either.
        const auto found = processes.processOf(*accepted, owners);
        EXPECT_FALSE(found.has_value()) << "named pid " << found->pid << ", holder was " << holder;
    }
}

// Connections from a process already found are answered from memory, without a scan, for as many
// processes as it is told to remember; a remembered process is never named for a socket it does not hold (another process's, or one
// owned by another user), and one that has exited gives way to the next holder.
TEST(SocketProcessLookupTest, RemembersRecentHoldersWithoutTrustingThem) {
    Listener listener;
    auto python = std::make_unique<ChildProcess>(pythonHolding(listener.port(), 2));
    ASSERT_TRUE(python->waitForOutput("connected", 10s).has_value());
    const auto first = listener.accept();
    const auto second = listener.accept();
    ASSERT_TRUE(first && second);
    SocketOwnerLookup owners;
    SocketProcessLookup processes;

    expectNamed(processes.processOf(*first, owners), python->pid(), "python3");
    EXPECT_EQ(processes.statistics().scans, 1u);
    EXPECT_EQ(processes.statistics().rememberedHits, 0u);
    const auto entriesForScan = processes.statistics().entriesRead;

    expectNamed(processes.processOf(*second, owners), python->pid(), "python3");
    EXPECT_EQ(processes.statistics().scans, 1u);
    EXPECT_EQ(processes.statistics().rememberedHits, 1u);
    // Only the remembered process's descriptors were read.
    EXPECT_LT(processes.statistics().entriesRead - entriesForScan, 32u);

    tcp::socket ownClient(listener.io);
    ownClient.connect(listener.acceptor.local_endpoint());
    const auto own = listener.accept();
    ASSERT_NE(own, nullptr);
    expectNamed(processes.processOf(*own, owners), ::getpid(), ownCommand());
    EXPECT_EQ(processes.statistics().scans, 2u);

    // Remembering one holder only: the newest pushes the python process out of memory.
    SocketProcessLookup forgetful(SocketProcessLookup::Limits{1, 32768});
    expectNamed(forgetful.processOf(*first, owners), python->pid(), "python3");
    expectNamed(forgetful.processOf(*own, owners), ::getpid(), ownCommand());
    expectNamed(forgetful.processOf(*second, owners), python->pid(), "python3");
    EXPECT_EQ(forgetful.statistics().scans, 3u);
    EXPECT_EQ(forgetful.statistics().rememberedHits, 0u);

    struct stat ownSocket {};
    ASSERT_EQ(::fstat(ownClient.native_handle(), &ownSocket), 0);
    EXPECT_FALSE(processes.processHolding(::geteuid() + 1, ownSocket.st_ino).has_value());

    python->signal(SIGKILL);
    python->wait(10s);
    python.reset();
    ChildProcess curl(curlHolding(listener.port()));
    const auto fromCurl = listener.accept();
    ASSERT_NE(fromCurl, nullptr);
    expectNamed(processes.processOf(*fromCurl, owners), curl.pid(), "curl");
}

// A lookup reads no more /proc entries than its limit allows and then names nobody.
TEST(SocketProcessLookupTest, GivesUpAfterItsEntryLimit) {
    Listener listener;
    ChildProcess python(pythonHolding(listener.port(), 1));
    const auto accepted = listener.accept();
    ASSERT_NE(accepted, nullptr);
    SocketOwnerLookup owners;

    SocketProcessLookup limited(SocketProcessLookup::Limits{16, 3});
    EXPECT_FALSE(limited.processOf(*accepted, owners).has_value());
    EXPECT_EQ(limited.statistics().scansCutShort, 1u);
    EXPECT_LE(limited.statistics().entriesRead, 3u);

    SocketProcessLookup unlimited;
    expectNamed(unlimited.processOf(*accepted, owners), python.pid(), "python3");
    EXPECT_EQ(unlimited.statistics().scansCutShort, 0u);
}
