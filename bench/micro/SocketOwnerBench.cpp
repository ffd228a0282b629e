// The cost per accepted connection of finding out which user owns its other end: the whole
// check the engine makes before it serves a connection (endpoints, one sock_diag query on the
// loop's netlink socket, the answer read and parsed), with few and with many loopback
// connections open.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "VerdaquinCore/InterceptEngine/LocalUserGate.hpp"
#include "VerdaquinCore/InterceptEngine/SocketOwnerLookup.hpp"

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

} // namespace
