#include "extension/RedirectedFlowSource.hpp"

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VerdaquinCore/HTTPClient/BackgroundTask.hpp"
#include "VerdaquinCore/Support/Log.hpp"
#include "extension/LocalProcess.hpp"
#include "extension/SocketTCPFlow.hpp"

namespace verdaquin {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
std::unique_ptr<tcp::acceptor> listenOn(asio::io_context& io, const tcp::endpoint& endpoint,
                                        boost::system::error_code& ec) {
    auto acceptor = std::make_unique<tcp::acceptor>(io);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec && endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return nullptr;
    return acceptor;
}

std::string text(const tcp::endpoint& endpoint) {
    return endpoint.address().is_v6() ? "[" + endpoint.address().to_string() + "]:" + std::to_string(endpoint.port())
                                      : endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}
} // namespace

RedirectedFlowSource::RedirectedFlowSource(NftablesCapture& capture, bool describeProcesses,
                                           std::shared_ptr<LocalUserGate> owners)
    : capture_(capture)
    , describeProcesses_(describeProcesses)
    , owners_(std::move(owners)) {}

RedirectedFlowSource::~RedirectedFlowSource() { stop(); }

void RedirectedFlowSource::start(std::weak_ptr<TransparentProxyProvider> provider) {
    provider_ = std::move(provider);
    boost::system::error_code ec;
    acceptor4_ = listenOn(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!acceptor4_) throw boost::system::system_error(ec, "cannot listen on 127.0.0.1 for captured flows");
    ports_.ipv4 = acceptor4_->local_endpoint().port();
    acceptor6_ = listenOn(io_, tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
    if (acceptor6_)
        ports_.ipv6 = acceptor6_->local_endpoint().port();
    else
        log::provider().warn("no IPv6 loopback ({}): IPv6 flows are not captured", ec.message());

    work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor());
    startBackgroundTask(io_.get_executor(), acceptLoop(this, acceptor4_.get()), "accepting captured IPv4 flows",
                        log::provider());
    if (acceptor6_)
        startBackgroundTask(io_.get_executor(), acceptLoop(this, acceptor6_.get()), "accepting captured IPv6 flows",
                            log::provider());
    thread_ = std::thread([this] { io_.run(); });
}

std::optional<std::string> RedirectedFlowSource::applySettings(const TransparentProxyNetworkSettings& settings) {
    if (ports_.ipv4 == 0) return "the flow source is not listening";
    return capture_.install(settings, ports_);
}

void RedirectedFlowSource::stop() {
    capture_.remove();
    if (!thread_.joinable()) return;
    std::promise<void> closed;
    asio::post(io_, [this, &closed] {
        boost::system::error_code ignored;
        if (acceptor4_) acceptor4_->close(ignored);
        if (acceptor6_) acceptor6_->close(ignored);
        closed.set_value();
    });
    closed.get_future().wait();
    work_.reset();
    // Flows still relaying belong to the provider, which ends them when it stops; their sockets
    // live on this loop, so it stops only now.
    io_.stop();
    thread_.join();
}

asio::awaitable<void> RedirectedFlowSource::acceptLoop(RedirectedFlowSource* self, tcp::acceptor* acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
            asio::steady_timer pause(self->io_, std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        self->offer(std::move(socket));
    }
}

void RedirectedFlowSource::offer(tcp::socket socket) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    const auto local = socket.local_endpoint(ec);
    const auto destination = SocketTCPFlow::originalDestination(socket);
    // A connection made straight to the listener was not redirected: relaying it to its
    // "original" destination would be relaying it to ourselves.
    if (ec || !destination || *destination == local) {
        log::provider().debug("connection to the capture listener from {} was not redirected; closed", text(peer));
        return;
    }
    if (describeProcesses_) {
        const auto process = LocalProcess::owning(peer);
        log::provider().debug("captured {} -> {} opened by {}", text(peer), text(*destination),
                              process ? "pid " + std::to_string(process->pid) + " (" + process->executable + ")"
                                      : std::string("an unknown process"));
    }
    auto provider = provider_.lock();
    if (!provider) return;
    // The redirect leaves the client's own socket connected to the original destination: that is
    // the connection whose owner the kernel knows.
    const bool served = !owners_ || owners_->admits(ownerLookup_.ownerOfPeer(peer, *destination), peer);
    auto flow = std::make_shared<SocketTCPFlow>(std::move(socket), *destination);
    if (!served) {
        log::provider().debug("captured {} -> {} is not a served user's: relayed untouched", text(peer),
                              text(*destination));
        return FlowRelay::startDirectRelay(provider->relayContext(), flow, *flow->remoteEndpoint(), true, {});
    }
    if (!provider->handleNewFlow(flow))
        FlowRelay::startDirectRelay(provider->relayContext(), flow, *flow->remoteEndpoint(), true, {});
}

} // namespace verdaquin
