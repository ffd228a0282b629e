// The cost per accepted connection of finding out which user owns its other end: the whole
// check the engine makes before it serves a connection (endpoints, one sock_diag query on the
// loop's netlink socket, the answer read and parsed), with few and with many loopback
// connections open. Then the cost of naming the process behind it: from the remembered holders
// (the usual case: an agent's next connection), by a scan of /proc, and a scan that finds nobody
// (the bound: every process of the user read).

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "VerdaquinCore/InterceptEngine/LocalUserGate.hpp"
#include "VerdaquinCore/InterceptEngine/SocketOwnerLookup.hpp"
#include "VerdaquinCore/InterceptEngine/SocketProcessLookup.hpp"

using namespace verdaquin;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct LoopbackConnections {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::vector<std::unique_ptr<tcp::socket>> clients, accepted;

    explicit LoopbackConnections(int count) {
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<tcp::socket>(io));
            clients.back()->connect(acceptor.local_endpoint());
            accepted.push_back(std::make_unique<tcp::socket>(acceptor.accept()));
        }
    }
};

void BM_LocalUserGateAdmits(benchmark::State& state) {
    LoopbackConnections connections(static_cast<int>(state.range(0)));
    LocalUserGate gate(::geteuid());
    SocketOwnerLookup lookup;
    std::size_t next = 0;
    for (auto _ : state) {
        const bool admitted = gate.admits(*connections.accepted[next], lookup);
        if (!admitted) state.SkipWithError("our own connection was refused");
        next = (next + 1) % connections.accepted.size();
    }
}
BENCHMARK(BM_LocalUserGateAdmits)->Arg(16)->Arg(512);

void reportWork(benchmark::State& state, const SocketProcessLookup::Statistics& statistics) {
    const double lookups = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    state.counters["entries/lookup"] = static_cast<double>(statistics.entriesRead) / lookups;
    state.counters["links/lookup"] = static_cast<double>(statistics.linksRead) / lookups;
    state.counters["scans"] = static_cast<double>(statistics.scans);
}

// Names the holder of a connection this process has just opened, as the engine does right after
// accepting one, with `state.range(0)` older connections open beside it, remembering
// `remembered` holders. Opening and closing the connection is not timed.
void nameHolders(benchmark::State& state, std::size_t remembered) {
    LoopbackConnections connections(static_cast<int>(state.range(0)));
    SocketOwnerLookup owners;
    SocketProcessLookup processes(SocketProcessLookup::Limits{remembered, 16384});
    for (auto _ : state) {
        state.PauseTiming();
        tcp::socket client(connections.io);
        client.connect(connections.acceptor.local_endpoint());
        tcp::socket accepted = connections.acceptor.accept();
        state.ResumeTiming();
        const auto found = processes.processOf(accepted, owners);
        state.PauseTiming();
        if (!found || found->pid != ::getpid()) state.SkipWithError("our own connection was not named after us");
        // A reset rather than a close leaves no TIME_WAIT behind to use up the ports.
        client.set_option(asio::socket_base::linger(true, 0));
        client.close();
        state.ResumeTiming();
    }
    reportWork(state, processes.statistics());
}

void BM_SocketProcessRemembered(benchmark::State& state) { nameHolders(state, 16); }
BENCHMARK(BM_SocketProcessRemembered)->Arg(16)->Arg(512);

void BM_SocketProcessScanned(benchmark::State& state) { nameHolders(state, 0); }
BENCHMARK(BM_SocketProcessScanned)->Arg(16)->Arg(512);

// A socket inode nobody holds: every process of this user is read, up to the entry limit.
void BM_SocketProcessNobody(benchmark::State& state) {
    LoopbackConnections connections(16);
    struct stat client {};
    ::fstat(connections.clients.front()->native_handle(), &client);
    SocketProcessLookup processes;
    for (auto _ : state) {
        if (processes.processHolding(::geteuid(), client.st_ino + 1000000)) state.SkipWithError("a holder was named");
    }
    reportWork(state, processes.statistics());
}
BENCHMARK(BM_SocketProcessNobody);

} // namespace
