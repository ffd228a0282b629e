// QuicQueue reading a real NFQUEUE in a network namespace the test creates and removes: rules set
// up here queue outbound UDP 443 (`queue num N bypass`; with nft, or with iptables on a kernel
// without nft's queue expression), clients send real client Initials over UDP sockets to a
// receiver on the namespace's loopback, and the receiver shows what got out. Needs root, nft and
// ip; skips with the reason otherwise.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "VerdaquinCore/Capture/QuicQueue.hpp"
#include "VerdaquinCore/Support/Log.hpp"
#include "tests/Capture/ClientHelloSamples.hpp"
#include "tests/Capture/QuicFlights.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/TempDir.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint16_t queueNumber = 7;
const std::string closedLine = "closed QUIC to covered.example so the client uses TCP";

bool run(const std::vector<std::string>& argv) {
    return runCommand(argv, {}, 20s).exitCode == 0;
}

// A network namespace with only its loopback, removed with everything in it on destruction.
struct Namespace {
    std::string name = "vqq-" + std::to_string(::getpid());
    bool ready = false;

    Namespace() {
        ready = run({"ip", "netns", "add", name}) && run({"ip", "-n", name, "link", "set", "lo", "up"});
    }
    ~Namespace() { runCommand({"ip", "netns", "del", name}); }

    /// Runs `work` on a thread that has entered the namespace: sockets it opens belong there.
    template <typename Work> void enter(Work work) const {
        std::thread([&] {
            const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
            ::close(fd);
            work();
        }).join();
    }
    CommandResult nft(const std::string& commands) const {
        return runCommand({"ip", "netns", "exec", name, "nft", commands}, {}, 20s);
    }
};

struct Address {
    const char* name;
    int family;
    const char* text;
};
const Address loopbacks[] = {{"ipv4", AF_INET, "127.0.0.1"}, {"ipv6", AF_INET6, "::1"}};

sockaddr_storage socketAddress(const Address& address, std::uint16_t port) {
    sockaddr_storage storage{};
    if (address.family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(storage);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        ::inet_pton(AF_INET, address.text, &in.sin_addr);
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.text, &in6.sin6_addr);
    }
    return storage;
}

socklen_t sizeOf(const Address& address) {
    return address.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// A UDP socket; one that is bound to port 443 stands for the server.
class UdpSocket {
public:
    explicit UdpSocket(const Address& address)
        : address_(address)
        , fd_(::socket(address.family, SOCK_DGRAM, 0)) {}
    ~UdpSocket() { ::close(fd_); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool bind443() {
        const auto at = socketAddress(address_, 443);
        return ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeOf(address_)) == 0;
    }
    bool connect443() {
        const auto at = socketAddress(address_, 443);
        return ::connect(fd_, reinterpret_cast<const sockaddr*>(&at), sizeOf(address_)) == 0;
    }
    void send(const Bytes& datagram) {
        const auto at = socketAddress(address_, 443);
        ASSERT_EQ(::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&at),
                           sizeOf(address_)),
                  static_cast<ssize_t>(datagram.size()))
            << errno;
    }
    /// The next datagram within `limit`; nothing when none came or the receive failed (its errno
    /// in `error`: a refusal the kernel reported, say).
    std::optional<Bytes> receive(std::chrono::milliseconds limit, int* error = nullptr) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        Bytes datagram(65536);
        const ssize_t size = ::recv(fd_, datagram.data(), datagram.size(), 0);
        if (size < 0) {
            if (error) *error = errno;
            return std::nullopt;
        }
        datagram.resize(static_cast<std::size_t>(size));
        return datagram;
    }
    /// Everything that arrives until `count` datagrams came or `limit` passed.
    std::vector<Bytes> receiveUpTo(std::size_t count, std::chrono::milliseconds limit) {
        std::vector<Bytes> got;
        const auto end = Clock::now() + limit;
        while (got.size() < count && Clock::now() < end) {
            auto datagram =
                receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
            if (datagram) got.push_back(std::move(*datagram));
        }
        return got;
    }

private:
    Address address_;
    int fd_;
};

Bytes connectionId(std::uint8_t n) {
    return Bytes{0x7a, n, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, n};
}

std::vector<Bytes> flightTo(const std::string& host, std::uint8_t connection) {
    return browserFlight(QuicVersion::v1, connectionId(connection), browserClientHello(host), 2, connection);
}

const Bytes notQuic(Bytes(600, 0x41));

// Datagrams compared as text: g++ 12 misreads ordered comparisons of byte vectors.
using Datagrams = std::set<std::string>;
std::string text(const Bytes& datagram) {
    return std::string(datagram.begin(), datagram.end());
}
Datagrams setOf(std::vector<Bytes>::const_iterator begin, std::vector<Bytes>::const_iterator end) {
    Datagrams set;
    for (auto at = begin; at != end; ++at)
        set.insert(text(*at));
    return set;
}
Datagrams setOf(const std::vector<Bytes>& datagrams) {
    return setOf(datagrams.begin(), datagrams.end());
}

class QuicQueueTest : public ::testing::Test {
protected:
    std::unique_ptr<Namespace> ns;
    log::Capture logged;
    asio::io_context loop;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread loopThread;
    QuicQueue::Settings settings;
    std::unique_ptr<QuicQueue> queue;
    bool viaIptables = false;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the QUIC queue needs root";
        if (runCommand({"nft", "--version"}).exitCode != 0)
            GTEST_SKIP() << "nft is not installed (apt-get install nftables)";
        if (runCommand({"ip", "-V"}).exitCode != 0)
            GTEST_SKIP() << "ip is not installed (apt-get install iproute2)";
        ns = std::make_unique<Namespace>();
        if (!ns->ready) GTEST_SKIP() << "cannot create a network namespace (ip netns add failed)";
        settings.queueNumber = queueNumber;
    }

    void TearDown() override {
        if (queue && !loopThread.joinable()) runLoop(); // stop() needs the loop running
        queue.reset();
        work.reset();
        if (loopThread.joinable()) loopThread.join();
        ns.reset();
    }

    /// The test's rules: outbound UDP 443 to the queue (`queue num N bypass`); with `rejectRule`,
    /// a rule before it refuses packets carrying the reject mark. nft's own queue expression
    /// where the kernel has it; a kernel built without it (CONFIG_NFT_QUEUE) gets the same rules
    /// through iptables' NFQUEUE target.
    void installRules(bool rejectRule = false) {
        removeRules();
        std::string rules = "add table inet quictest; add chain inet quictest output "
                            "{ type filter hook output priority 0; }; ";
        if (rejectRule)
            rules +=
                "add rule inet quictest output udp dport 443 meta mark 0x56444152 reject with icmpx type "
                "port-unreachable; ";
        rules += "add rule inet quictest output udp dport 443 counter queue num " +
                 std::to_string(queueNumber) + " bypass";
        const auto result = ns->nft(rules);
        if (result.exitCode == 0) return;
        ns->nft("delete table inet quictest");
        ASSERT_NE(result.errors.find("No such file or directory"), std::string::npos) << result.errors;
        ASSERT_EQ(runCommand({"iptables", "--version"}).exitCode, 0)
            << "this kernel has no nft queue expression and iptables is not installed";
        viaIptables = true;
        for (const std::string command : {"iptables", "ip6tables"}) {
            if (rejectRule) {
                ASSERT_TRUE(
                    run({"ip", "netns", "exec", ns->name, command, "-A", "OUTPUT", "-p", "udp", "--dport",
                         "443", "-m", "mark", "--mark", "0x56444152", "-j", "REJECT", "--reject-with",
                         command == "iptables" ? "icmp-port-unreachable" : "icmp6-port-unreachable"}));
            }
            ASSERT_TRUE(
                run({"ip", "netns", "exec", ns->name, command, "-A", "OUTPUT", "-p", "udp", "--dport", "443",
                     "-j", "NFQUEUE", "--queue-num", std::to_string(queueNumber), "--queue-bypass"}));
        }
    }

    void removeRules() {
        ns->nft("delete table inet quictest");
        if (!viaIptables) return;
        for (const std::string command : {"iptables", "ip6tables"})
            runCommand({"ip", "netns", "exec", ns->name, command, "-F", "OUTPUT"});
    }

    /// Packets the queue rule has seen.
    long queuedPackets() const {
        std::vector<std::string> listings;
        if (viaIptables) {
            for (const std::string command : {"iptables", "ip6tables"})
                listings.push_back(
                    runCommand({"ip", "netns", "exec", ns->name, command, "-L", "OUTPUT", "-v", "-x", "-n"})
                        .output);
        } else {
            listings.push_back(ns->nft("list chain inet quictest output").output);
        }
        long packets = 0;
        for (const auto& listing : listings) {
            // nft: "counter packets N ... queue"; iptables: a line "N BYTES NFQUEUE ...".
            const auto queueAt = listing.find(viaIptables ? "NFQUEUE" : "queue num");
            if (queueAt == std::string::npos) return -1;
            const auto lineStart = listing.rfind('\n', queueAt) + 1;
            const std::string line = listing.substr(lineStart, queueAt - lineStart);
            const auto numberAt =
                viaIptables ? line.find_first_of("0123456789") : line.find("counter packets ") + 16;
            packets += std::stol(line.substr(numberAt));
        }
        return packets;
    }

    void startQueue() {
        queue = std::make_unique<QuicQueue>(
            loop, settings,
            [](std::span<const std::uint8_t> hello) {
                return serverNameOf(Bytes(hello.begin(), hello.end()));
            },
            [](const std::string& host) { return host == "covered.example"; });
        ns->enter([&] { queue->start(); });
    }

    void runLoop() {
        work =
            std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(loop.get_executor());
        loopThread = std::thread([this] { loop.run(); });
    }

    std::unique_ptr<UdpSocket> socketIn(const Address& address) {
        std::unique_ptr<UdpSocket> socket;
        ns->enter([&] { socket = std::make_unique<UdpSocket>(address); });
        return socket;
    }
    std::unique_ptr<UdpSocket> receiverIn(const Address& address) {
        auto socket = socketIn(address);
        EXPECT_TRUE(socket->bind443()) << errno;
        return socket;
    }
};

} // namespace

// A covered host's whole first flight is held and then dropped (not even its first packet gets
// out), an uncovered host's flight and other UDP 443 get out; each closed host is logged once.
TEST_F(QuicQueueTest, CoveredFlightsNeverGetOutUncoveredAndOtherUdpDo) {
    installRules();
    runLoop();
    startQueue();
    std::uint8_t connection = 0;
    for (const auto& address : loopbacks) {
        SCOPED_TRACE(address.name);
        auto server = receiverIn(address);
        auto client = socketIn(address);
        const auto covered = flightTo("covered.example", ++connection);
        const auto coveredAgain = flightTo("covered.example", ++connection);
        const auto uncovered = flightTo("uncovered.example", ++connection);
        for (const auto* flight : {&covered, &coveredAgain, &uncovered})
            for (const auto& datagram : *flight)
                client->send(datagram);
        client->send(notQuic);

        Datagrams expected = setOf(uncovered);
        expected.insert(text(notQuic));
        EXPECT_EQ(setOf(server->receiveUpTo(expected.size(), 5s)), expected);
        // Nothing of the covered flights follows.
        EXPECT_EQ(server->receive(300ms), std::nullopt);
    }
    EXPECT_EQ(logged.count(closedLine), 1u) << ::testing::PrintToString(logged.lines());
    EXPECT_FALSE(logged.contains("closed QUIC to uncovered.example"));
}

// With `reject`, the closed packets come back through the hook carrying the mark: a rule before
// the queue refuses them and the client's connected socket hears of it at once; a table without
// that rule gets them dropped by the queue instead of looping them.
TEST_F(QuicQueueTest, RejectAnswersTheClientWhenTheTableHasItsRule) {
    settings.closeBy = QuicQueue::CloseBy::reject;
    std::uint8_t connection = 0;
    for (const bool rejectRule : {true, false}) {
        SCOPED_TRACE(rejectRule ? "with the reject rule" : "without it");
        installRules(rejectRule);
        if (!loopThread.joinable()) runLoop();
        queue.reset();
        startQueue();
        for (const auto& address : loopbacks) {
            SCOPED_TRACE(address.name);
            auto server = receiverIn(address);
            auto client = socketIn(address);
            ASSERT_TRUE(client->connect443());
            const long before = queuedPackets();
            const auto covered = flightTo("covered.example", ++connection);
            for (const auto& datagram : covered)
                client->send(datagram);
            int error = 0;
            EXPECT_EQ(client->receive(rejectRule ? 5000ms : 300ms, &error), std::nullopt);
            EXPECT_EQ(error, rejectRule ? ECONNREFUSED : 0);
            EXPECT_EQ(server->receive(100ms), std::nullopt);
            // Each packet went through the queue rule once, and each closed one came back once.
            EXPECT_EQ(queuedPackets() - before, rejectRule ? 2 : 4);

            // Another client (this one's socket may still hold the second packet's refusal).
            auto other = socketIn(address);
            const auto uncovered = flightTo("uncovered.example", ++connection);
            for (const auto& datagram : uncovered)
                other->send(datagram);
            EXPECT_EQ(setOf(server->receiveUpTo(2, 5s)), setOf(uncovered));
        }
    }
}

// Stopping the reader lets the packet it held go, and from then on the rule's bypass lets UDP
// 443 out with no reader at all.
TEST_F(QuicQueueTest, UdpGetsOutOnceTheReaderStops) {
    installRules();
    runLoop();
    startQueue();
    auto server = receiverIn(loopbacks[0]);
    auto client = socketIn(loopbacks[0]);
    const auto covered = flightTo("covered.example", 1);
    client->send(covered[0]);
    EXPECT_EQ(server->receive(300ms), std::nullopt) << "the first packet is held";
    queue->stop();
    EXPECT_EQ(server->receive(5s), covered[0]);
    queue.reset();
    const auto again = flightTo("covered.example", 2);
    for (const auto& datagram : again)
        client->send(datagram);
    client->send(notQuic);
    Datagrams expected = setOf(again);
    expected.insert(text(notQuic));
    EXPECT_EQ(setOf(server->receiveUpTo(3, 5s)), expected);
}

// A queue whose reader does not keep up is full after maxQueued packets; the rest pass at once
// instead of being dropped, and the queued ones pass once the reader runs.
TEST_F(QuicQueueTest, AFullQueueLetsPacketsPass) {
    settings.maxQueued = 4;
    installRules();
    startQueue(); // the loop is not running yet: nothing reads the queue
    auto server = receiverIn(loopbacks[0]);
    auto client = socketIn(loopbacks[0]);
    std::vector<Bytes> sent;
    for (std::uint8_t n = 0; n < 10; ++n) {
        sent.push_back(Bytes(100, n));
        client->send(sent.back());
    }
    const Datagrams overflow = setOf(sent.begin() + 4, sent.end());
    EXPECT_EQ(setOf(server->receiveUpTo(6, 5s)), overflow);
    EXPECT_EQ(server->receive(200ms), std::nullopt);
    runLoop();
    EXPECT_EQ(setOf(server->receiveUpTo(4, 5s)), setOf(sent.begin(), sent.begin() + 4));
}

// Many connections whose ClientHello never completes: no more than maxHeldPackets stay held (the
// oldest are let go first), and the rest go when the reader stops.
TEST_F(QuicQueueTest, HeldPacketsStayWithinTheirCount) {
    settings.limits.maxHeldPackets = 8;
    settings.limits.holdTime = 60s;
    installRules();
    runLoop();
    startQueue();
    auto server = receiverIn(loopbacks[0]);
    auto client = socketIn(loopbacks[0]);
    std::vector<Bytes> firsts;
    for (std::uint8_t n = 0; n < 20; ++n) {
        firsts.push_back(flightTo("covered.example", n)[0]);
        client->send(firsts.back());
    }
    EXPECT_EQ(setOf(server->receiveUpTo(12, 5s)), setOf(firsts.begin(), firsts.begin() + 12));
    EXPECT_EQ(server->receive(300ms), std::nullopt) << "more than 8 packets held";
    queue->stop();
    EXPECT_EQ(setOf(server->receiveUpTo(8, 5s)), setOf(firsts.begin() + 12, firsts.end()));
}

TEST_F(QuicQueueTest, HeldPacketsPassOnceTheirHoldEnds) {
    settings.limits.holdTime = 300ms;
    installRules();
    runLoop();
    startQueue();
    auto server = receiverIn(loopbacks[1]);
    auto client = socketIn(loopbacks[1]);
    std::vector<Bytes> firsts;
    const auto sentAt = Clock::now();
    for (std::uint8_t n = 0; n < 3; ++n) {
        firsts.push_back(flightTo("covered.example", n)[0]);
        client->send(firsts.back());
    }
    EXPECT_EQ(setOf(server->receiveUpTo(3, 5s)), setOf(firsts));
    EXPECT_GE(Clock::now() - sentAt, settings.limits.holdTime);
}

// Chromium's own QUIC v1 Initials (a real client nobody here wrote, forced onto QUIC for one
// origin): its ClientHello's server name is read and its QUIC to a covered host never gets out.

// Chromium's own QUIC v1 Initials (a client nobody here wrote, forced onto QUIC for one origin):
// its ClientHello's server name is read, and nothing of its QUIC to the covered host gets out,
// its retransmissions included, until it gives up on the page.
TEST_F(QuicQueueTest, ChromiumsQuicToACoveredHostIsReadAndClosed) {
    if (runCommand({"chromium", "--version"}).exitCode != 0)
        GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";
    installRules();
    runLoop();
    startQueue();
    auto server = receiverIn(loopbacks[0]);
    TempDir profile;
    const auto browser = runCommand(
        {"ip", "netns", "exec", ns->name, "chromium", "--headless=new", "--no-sandbox",
         "--user-data-dir=" + profile.path().string(), "--enable-quic", "--origin-to-force-quic-on=covered.example:443",
         "--host-resolver-rules=MAP covered.example 127.0.0.1", "--dump-dom", "https://covered.example/"},
        {}, 90s);
    EXPECT_EQ(logged.count(closedLine), 1u) << browser.errors;
    EXPECT_EQ(server->receive(100ms), std::nullopt) << "a datagram of Chromium's got out";
}
