// Finding out which user owns the other end of an accepted connection: the kernel's answers as
// canned datagrams, then the real kernel on loopback.

#include <gtest/gtest.h>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "VerdaquinCore/InterceptEngine/LocalUserGate.hpp"
#include "VerdaquinCore/InterceptEngine/SockDiag.hpp"
#include "VerdaquinCore/InterceptEngine/SocketOwnerLookup.hpp"
#include "VerdaquinCore/Support/Log.hpp"

using namespace verdaquin;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Kind = SocketOwnerAnswer::Kind;

namespace {

// 127.0.0.1:40000 (a client) connected to 127.0.0.1:8080 (our listener).
TCPConnectionName clientOfListener() {
    TCPConnectionName name;
    name.family = AF_INET;
    name.sourceAddress = {127, 0, 0, 1};
    name.sourcePort = 40000;
    name.destinationAddress = {127, 0, 0, 1};
    name.destinationPort = 8080;
    return name;
}

std::string message(std::uint16_t type, std::uint32_t sequence, const void* payload, std::size_t size) {
    nlmsghdr header{};
    header.nlmsg_len = static_cast<__u32>(NLMSG_LENGTH(size));
    header.nlmsg_type = type;
    header.nlmsg_seq = sequence;
    std::string bytes(NLMSG_SPACE(size), '\0');
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + NLMSG_HDRLEN, payload, size);
    return bytes;
}

std::string socketEntry(std::uint32_t sequence, const TCPConnectionName& name, std::uint32_t uid) {
    inet_diag_msg entry{};
    entry.idiag_family = static_cast<__u8>(name.family);
    entry.idiag_state = 1; // established
    entry.id.idiag_sport = htons(name.sourcePort);
    entry.id.idiag_dport = htons(name.destinationPort);
    std::memcpy(entry.id.idiag_src, name.sourceAddress.data(), 4);
    std::memcpy(entry.id.idiag_dst, name.destinationAddress.data(), 4);
    entry.idiag_uid = uid;
    entry.idiag_inode = 12345;
    return message(SOCK_DIAG_BY_FAMILY, sequence, &entry, sizeof entry);
}

std::string errorAnswer(std::uint32_t sequence, int error) {
    nlmsgerr payload{};
    payload.error = error;
    return message(NLMSG_ERROR, sequence, &payload, sizeof payload);
}

TCPConnectionName withSourcePort(TCPConnectionName name, std::uint16_t port) {
    name.sourcePort = port;
    return name;
}

struct AnswerCase {
    const char* what;
    std::string datagram;
    Kind kind;
    uid_t uid = 0;
    int error = 0;
};

} // namespace

TEST(SockDiagTest, ReadsTheKernelsAnswers) {
    const auto name = clientOfListener();
    const std::string entry = socketEntry(7, name, 1001);
    const AnswerCase cases[] = {
        {"the socket's entry", entry, Kind::owner, 1001},
        {"root's socket", socketEntry(7, name, 0), Kind::owner, 0},
        {"no such socket", errorAnswer(7, -ENOENT), Kind::noSocket},
        {"query refused", errorAnswer(7, -EPERM), Kind::failed, 0, EPERM},
        {"a late answer to an earlier query, then ours", socketEntry(6, name, 2002) + entry, Kind::owner, 1001},
        {"a late refusal of an earlier query, then ours", errorAnswer(5, -EPERM) + entry, Kind::owner, 1001},
        {"an acknowledgement, then the entry", errorAnswer(7, 0) + entry, Kind::owner, 1001},
        {"only an acknowledgement", errorAnswer(7, 0), Kind::noAnswer},
        {"an entry for another socket", socketEntry(7, withSourcePort(name, 40001), 2002), Kind::noAnswer},
        {"nothing", "", Kind::noAnswer},
        {"half a header", entry.substr(0, 10), Kind::noAnswer},
        {"a length past the datagram", entry.substr(0, entry.size() - 8), Kind::malformed},
        {"an entry too short to hold a socket", message(SOCK_DIAG_BY_FAMILY, 7, "abcd", 4), Kind::malformed},
        {"an error too short to hold its code", message(NLMSG_ERROR, 7, "ab", 2), Kind::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SocketOwnerAnswer answer = parseSocketOwnerAnswer(c.datagram, 7, name);
        EXPECT_EQ(answer.kind, c.kind);
        if (c.kind == Kind::owner) {
            EXPECT_EQ(answer.uid, c.uid);
            EXPECT_EQ(answer.inode, 12345u);
        }
        if (c.kind == Kind::failed) {
            EXPECT_EQ(answer.error, c.error);
        }
    }
}

TEST(SockDiagTest, AsksForTheOneSocketByItsFourTuple) {
    const auto name = clientOfListener();
    const std::string query = encodeSocketOwnerQuery(name, 42);
    ASSERT_EQ(query.size(), NLMSG_LENGTH(sizeof(inet_diag_req_v2)));
    nlmsghdr header;
    inet_diag_req_v2 request;
    std::memcpy(&header, query.data(), sizeof header);
    std::memcpy(&request, query.data() + NLMSG_HDRLEN, sizeof request);
    EXPECT_EQ(header.nlmsg_len, query.size());
    EXPECT_EQ(header.nlmsg_type, SOCK_DIAG_BY_FAMILY);
    EXPECT_EQ(header.nlmsg_flags, NLM_F_REQUEST); // a lookup, not a dump of every socket
    EXPECT_EQ(header.nlmsg_seq, 42u);
    EXPECT_EQ(request.sdiag_family, AF_INET);
    EXPECT_EQ(request.sdiag_protocol, IPPROTO_TCP);
    EXPECT_EQ(ntohs(request.id.idiag_sport), 40000);
    EXPECT_EQ(ntohs(request.id.idiag_dport), 8080);
    EXPECT_EQ(std::memcmp(request.id.idiag_src, name.sourceAddress.data(), 4), 0);
    EXPECT_EQ(request.id.idiag_cookie[0], INET_DIAG_NOCOOKIE);
    EXPECT_EQ(request.id.idiag_cookie[1], INET_DIAG_NOCOOKIE);
}

// The real kernel: for both address families, the client socket of a loopback connection is
// found and is ours, also across families: an IPv4 client of a listener on the IPv6 wildcard
// (seen there as a mapped address) and a dual-stack client, whose IPv6 socket reaches an IPv4
// address through its mapped form. A client endpoint nobody uses is not found.
TEST(SocketOwnerLookupTest, FindsTheClientOfALoopbackConnection) {
    struct Case {
        const char* listen;
        const char* connect;
    };
    for (const Case c : {Case{"127.0.0.1", "127.0.0.1"}, Case{"::1", "::1"}, Case{"::", "127.0.0.1"},
                         Case{"::", "::ffff:127.0.0.1"}, Case{"127.0.0.1", "::ffff:127.0.0.1"}}) {
        SCOPED_TRACE(std::string(c.connect) + " to a listener on " + c.listen);
        asio::io_context io;
        boost::system::error_code ec;
        tcp::acceptor acceptor(io);
        const tcp::endpoint at(asio::ip::make_address(c.listen), 0);
        acceptor.open(at.protocol(), ec);
        if (!ec) acceptor.bind(at, ec);
        if (ec) {
            std::printf("[ skipped  ] no %s on this host\n", c.listen);
            continue;
        }
        acceptor.listen();
        tcp::socket client(io);
        client.connect({asio::ip::make_address(c.connect), acceptor.local_endpoint().port()});
        tcp::socket accepted = acceptor.accept();

        SocketOwnerLookup lookup;
        const auto answer = lookup.ownerOfPeer(accepted.remote_endpoint(), accepted.local_endpoint());
        ASSERT_EQ(answer.kind, Kind::owner) << answer.error;
        EXPECT_EQ(answer.uid, ::geteuid());
        struct stat clientFile {};
        ASSERT_EQ(::fstat(client.native_handle(), &clientFile), 0);
        EXPECT_EQ(answer.inode, clientFile.st_ino);
        // The second query on the same netlink socket works as well as the first.
        EXPECT_EQ(lookup.ownerOfPeer(accepted.remote_endpoint(), accepted.local_endpoint()).kind, Kind::owner);

        // A client endpoint nobody uses.
        const tcp::endpoint stranger(accepted.remote_endpoint().address(),
                                     static_cast<unsigned short>(accepted.remote_endpoint().port() ^ 0x5a5a));
        EXPECT_EQ(lookup.ownerOfPeer(stranger, accepted.local_endpoint()).kind, Kind::noSocket);
    }
}

TEST(LocalUserGateTest, AdmitsThisUserAndRootAndLogsEachRefusedUserOnce) {
    log::Capture logs;
    log::setQuiet(true);
    const uid_t self = 4242;
    LocalUserGate gate(self);
    const tcp::endpoint peer(asio::ip::make_address("127.0.0.1"), 40000);
    struct Case {
        SocketOwnerAnswer answer;
        bool admitted;
    };
    const Case cases[] = {
        {{Kind::owner, self}, true},
        {{Kind::owner, 0}, true},
        {{Kind::owner, 1001}, false},
        {{Kind::owner, 1001}, false},
        {{Kind::owner, 1002}, false},
        {{Kind::noSocket}, false},
        {{Kind::failed, 0, EACCES}, false},
        {{Kind::malformed}, false},
        {{Kind::noAnswer}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(gate.admits(c.answer, peer), c.admitted);
    log::setQuiet(false);
    EXPECT_EQ(logs.count("refused a connection from uid 1001: not this user's"), 1u);
    EXPECT_EQ(logs.count("refused a connection from uid 1002: not this user's"), 1u);
    EXPECT_EQ(logs.count("no local socket of this host owns it"), 1u);
    EXPECT_EQ(logs.count("cannot find out which user owns it"), 1u);
    EXPECT_EQ(logs.count("4242"), 0u);
}

// The capture's gate: the users a root daemon works for are served too, and what it turns away
// is said to go out untouched (on the provider's log), each user once.
TEST(LocalUserGateTest, ServesTheGivenUsersAndTellsWhatTheCaptureDoesWithTheRest) {
    log::Capture logs;
    log::setQuiet(true);
    const uid_t self = 0;
    LocalUserGate gate(self, {1500, 1600}, LocalUserGate::Refusal::relayedUntouched);
    const tcp::endpoint peer(asio::ip::make_address("192.0.2.1"), 40000);
    struct Case {
        SocketOwnerAnswer answer;
        bool admitted;
    };
    const Case cases[] = {
        {{Kind::owner, 0}, true},
        {{Kind::owner, 1500}, true},
        {{Kind::owner, 1600}, true},
        {{Kind::owner, 1001}, false},
        {{Kind::owner, 1001}, false},
        {{Kind::noSocket}, false},
        {{Kind::noSocket}, false},
        {{Kind::failed, 0, EACCES}, false},
        {{Kind::malformed}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(gate.admits(c.answer, peer), c.admitted);
    log::setQuiet(false);
    EXPECT_EQ(logs.count("provider: relaying flows of uid 1001 to their destination untouched: not a user this proxy "
                         "serves"),
              1u);
    EXPECT_EQ(logs.count("provider: relaying a flow from 192.0.2.1:40000 to its destination untouched: no local "
                         "socket of this host owns it"),
              1u);
    EXPECT_EQ(logs.count("provider: relaying a flow from 192.0.2.1:40000 to its destination untouched: cannot find "
                         "out which user owns it"),
              1u);
    EXPECT_EQ(logs.count("refused"), 0u);
    EXPECT_EQ(logs.count("1500"), 0u);
}
