#include "VerdaquinCore/InterceptEngine/LoopContext.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VerdaquinCore/HTTPClient/BackgroundTask.hpp"
#include "VerdaquinCore/HTTPClient/ErrorDescription.hpp"
#include "VerdaquinCore/InterceptEngine/ConnectHandler.hpp"
#include "VerdaquinCore/Capture/OriginalDestination.hpp"
#include "VerdaquinCore/Support/Log.hpp"

namespace verdaquin {

namespace asio = boost::asio;

LoopContext::LoopContext(asio::any_io_executor executor, std::shared_ptr<HTTPSession> http, ConnectionPolicy& policy,
                         ConnectionTransports transports, ConnectionTelemetry& telemetry, const EngineLimits& limits,
                         std::function<void(std::string_view)> faultInjection, ConnectionAdmission admission)
    : executor_(std::move(executor))
    , http_(std::move(http))
    , policy_(policy)
    , transports_(std::move(transports))
    , telemetry_(telemetry)
    , limits_(limits)
    , faultInjection_(std::move(faultInjection))
    , admission_(std::move(admission))
    , clientWaits_(std::make_shared<ClientWaits>(
          executor_, ClientWaits::tickFor({limits.requestHead, limits.keepAliveIdle, limits.requestBodyStall,
                                           limits.clientWriteStall}))) {
    if (!admission_.refusedLeaves) admission_.refusedLeaves = std::make_shared<RefusedLeaves>();
}

LoopContext::~LoopContext() = default;

namespace {

// The 503 goes out without waiting: a just-accepted socket's send buffer is empty, and a
// connection past the cap gets no coroutine, timer or frame. Whatever the client has sent is
// read and dropped first, so that closing does not reset the connection (a reset can make the
// client lose the answer).
void refuseBusy(asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    socket.send(asio::buffer(ClientConnectionCap::busyResponse), 0, ec);
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    char drain[4096];
    for (int i = 0; i < 16; ++i) {
        const std::size_t n = socket.receive(asio::buffer(drain), 0, ec);
        if (ec || n == 0) break;
    }
    socket.close(ec);
}

} // namespace

void LoopContext::launch(asio::ip::tcp::socket socket) {
    if (draining_) return; // the socket closes as it goes
    boost::system::error_code peerError, localError;
    const auto peer = socket.remote_endpoint(peerError);
    const auto local = socket.local_endpoint(localError);
    if (peerError || localError) return; // reset by its client already
    const SocketOwnerAnswer owner = owners_.ownerOfPeer(peer, local);
    const auto& gate = admission_.gate;
    if (gate && !gate->admits(owner, peer)) return;
    const auto& cap = admission_.cap;
    if (cap && !cap->tryTake()) {
        refuseBusy(socket);
        cap->noteRefused();
        return;
    }
    auto trace = std::make_shared<ConnectionTrace>();
    trace->fault = &faultInjection_;
    // Named now, while the client's socket is surely open: a client that refuses our leaf closes
    // it at once, and its warning should still say which program it was.
    trace->localProcess = programOf(owner);
    spawn(ConnectHandler::run(*this, std::move(socket), trace), trace);
}

std::string LoopContext::programOf(const SocketOwnerAnswer& owner) {
    if (owner.kind != SocketOwnerAnswer::Kind::owner) return {};
    const auto process = processes_.processHolding(owner.uid, owner.inode);
    return process ? process->command + " (pid " + std::to_string(process->pid) + ")" : std::string();
}

void LoopContext::launchCaptured(asio::ip::tcp::socket socket) {
    if (draining_) return;
    boost::system::error_code peerError, localError;
    const auto peer = socket.remote_endpoint(peerError);
    const auto local = socket.local_endpoint(localError);
    if (peerError || localError) return; // reset by its client already
    const auto destination = admission_.capturedDestination ? admission_.capturedDestination(socket)
                                                             : originalDestination(socket);
    // A connection made straight to the capture listener was not redirected: its "original"
    // destination would be this listener again.
    if (!destination || *destination == local) {
        log::engine().debug("connection to the capture listener from {} was not redirected; closed",
                            describeEndpoint(peer));
        return;
    }
    const auto& cap = admission_.cap;
    if (cap && !cap->tryTake()) {
        cap->noteRefused();
        return;
    }
    // The redirect leaves the client's own socket connected to the original destination: that is
    // the connection whose owner (and program) the kernel knows.
    const SocketOwnerAnswer owner = owners_.ownerOfPeer(peer, *destination);
    const auto& gate = admission_.captureGate;
    const bool served = !gate || gate->admits(owner, peer);
    auto trace = std::make_shared<ConnectionTrace>();
    trace->fault = &faultInjection_;
    trace->captured = true;
    trace->localProcess = programOf(owner);
    log::engine().debug("captured {} -> {} opened by {}", describeEndpoint(peer), describeEndpoint(*destination),
                        trace->localProcess.empty() ? std::string("an unknown process") : trace->localProcess);
    spawn(ConnectHandler::runCaptured(*this, std::move(socket), *destination, served, trace), trace);
}

void LoopContext::spawn(asio::awaitable<void> connection, std::shared_ptr<ConnectionTrace> trace) {
    const auto entry = live_.emplace(live_.end());
    entry->trace = trace;
    // The completion runs on this loop when the connection's coroutine ends; the engine destroys
    // this context only after the loop has stopped, so it never runs after the context is gone.
    asio::co_spawn(executor_, std::move(connection),
                   asio::bind_cancellation_slot(entry->cancel.slot(), [this, entry, trace](std::exception_ptr error) {
                       live_.erase(entry);
                       if (admission_.cap) admission_.cap->give();
                       if (draining_ && live_.empty() && drained_) std::exchange(drained_, nullptr)();
                       if (!error || (cancelling_ && isCancellation(error))) return;
                       log::engine().error("connection for {} failed in {}: {}",
                                           trace->host.empty() ? "(no host yet)" : trace->host, trace->phase,
                                           describeError(error));
                   }));
}

void LoopContext::cancelAll() {
    cancelling_ = true;
    for (auto& connection : live_) connection.cancel.emit(asio::cancellation_type::terminal);
}

std::vector<std::string> LoopContext::liveHosts() const {
    std::vector<std::string> hosts;
    for (const auto& connection : live_)
        hosts.push_back(connection.trace->host.empty() ? "(no host yet)" : connection.trace->host);
    return hosts;
}

void LoopContext::beginDrain(std::function<void()> drained) {
    draining_ = true;
    clientWaits_->drainIdle();
    if (live_.empty()) {
        if (drained) drained();
        return;
    }
    drained_ = std::move(drained);
}

void LoopContext::releaseLoopObjects() {
    clientWaits_->shutdown();
    if (!http_) return;
    http_->shutdown();
    http_.reset();
}

void LoopContext::noteRefusedLeaf(const asio::ip::tcp::socket& socket, const std::string& host,
                                  std::string_view alert, const ConnectionTrace& trace) {
    std::string program, who = trace.localProcess;
    if (who.empty() && !trace.captured) {
        if (const auto process = processes_.processOf(socket, owners_)) {
            program = process->command;
            who = process->command + " (pid " + std::to_string(process->pid) + ")";
        }
    } else {
        program = who.substr(0, who.find(" (pid "));
    }
    // One warning per program and host: its pid changes with every run of a command-line tool.
    if (!admission_.refusedLeaves->firstRefusal(host, program)) return;
    // A captured client cannot be given our root through its environment: only the system store
    // reaches it.
    const char* fix = trace.captured ? "sudo verdaquin trust --install"
                                     : "eval \"$(verdaquin env)\" in its shell, or sudo verdaquin trust --install";
    log::engine().warn("{} refused our certificate for {} ({}): it does not trust the Verdaquin root; fix: {}",
                       who.empty() ? std::string("a local program") : who, host, alert, fix);
}

void LoopContext::applyKeepAlive(asio::ip::tcp::socket& socket) const {
    const int fd = socket.native_handle();
    const int on = 1;
    const int idle = static_cast<int>(limits_.keepAliveIdleProbe.count());
    const int interval = static_cast<int>(limits_.keepAliveInterval.count());
    const int probes = limits_.keepAliveProbes;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

} // namespace verdaquin
