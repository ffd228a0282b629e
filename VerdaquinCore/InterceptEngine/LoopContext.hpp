#pragma once
// LoopContext: what one event loop of the engine gives the connections it runs: its executor,
// its HTTP session (upstream transfers share the client connection's thread), the engine's
// policy, transports and telemetry for connections, the limits, and the register of its live connections, through which the
// engine drains them (a graceful stop) or cancels them all when it stops. One per loop, made by the engine when it starts; used
// only on its own loop, except where a member says otherwise.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "VerdaquinCore/HTTPClient/HTTPSession.hpp"
#include "VerdaquinCore/InterceptEngine/ClientChannel.hpp"
#include "VerdaquinCore/InterceptEngine/ClientConnectionCap.hpp"
#include "VerdaquinCore/InterceptEngine/ConnectionPolicy.hpp"
#include "VerdaquinCore/InterceptEngine/ConnectionTelemetry.hpp"
#include "VerdaquinCore/InterceptEngine/ConnectionTransports.hpp"
#include "VerdaquinCore/InterceptEngine/LocalUserGate.hpp"
#include "VerdaquinCore/InterceptEngine/OwnListener.hpp"
#include "VerdaquinCore/InterceptEngine/RefusedLeaves.hpp"
#include "VerdaquinCore/InterceptEngine/SocketOwnerLookup.hpp"
#include "VerdaquinCore/InterceptEngine/SocketProcessLookup.hpp"

namespace verdaquin {

/// How long each phase that waits on a peer may take. Splices and tunnels get TCP keep-alive
/// probes instead of an idle limit, and a streaming answer is never cut for being slow.
struct EngineLimits {
    /// From accept to a complete CONNECT head.
    std::chrono::milliseconds connectHead{std::chrono::seconds(30)};
    /// The client's TLS handshake on an intercepted connection.
    std::chrono::milliseconds tlsHandshake{std::chrono::seconds(30)};
    /// A request head, from its first byte to its end.
    std::chrono::milliseconds requestHead{std::chrono::seconds(60)};
    /// A kept-alive connection with no request under way.
    std::chrono::milliseconds keepAliveIdle{std::chrono::minutes(5)};
    /// Opening the engine's own connection to an origin (splices, direct tunnels).
    std::chrono::milliseconds originConnect{std::chrono::seconds(15)};
    /// TCP keep-alive on both sides of splices and tunnels: first probe after this much
    /// silence, then one every interval; the connection ends after `keepAliveProbes` unanswered.
    std::chrono::seconds keepAliveIdleProbe{60};
    std::chrono::seconds keepAliveInterval{10};
    int keepAliveProbes = 6;
    /// Request bodies larger than this wait in an unlinked temporary file instead of memory.
    std::size_t bodyMemory = 4 * 1024 * 1024;
    /// Where those files are made; empty: $TMPDIR, else /tmp.
    std::filesystem::path bodySpoolDirectory;
    /// Bytes all spooled request bodies of the engine may hold on disk together; 0: a quarter
    /// of the space free in the spool directory when the engine starts.
    std::uint64_t spooledBodyBudget = 0;
    /// A request body that delivers no byte for this long is answered with 408 and a close.
    std::chrono::milliseconds requestBodyStall{std::chrono::seconds(60)};
    /// A write to the client that makes no progress for this long ends the connection (and its
    /// upstream transfer). Long: a slow reader that keeps reading is never cut.
    std::chrono::milliseconds clientWriteStall{std::chrono::minutes(5)};
    /// Client connections served at once; 0: derived from the open-file limit at start, leaving
    /// room for upstream sockets and the control socket. Past it a new one gets 503.
    std::size_t maxClientConnections = 0;
    /// Bytes of unfinished (reassembled) WebSocket messages all bridges may hold together.
    std::size_t webSocketMessageBudget = 256 * 1024 * 1024;
    /// How long the routing proxy may take to answer a relayed WebSocket ping.
    std::chrono::milliseconds webSocketPingAnswer{std::chrono::seconds(30)};
};

/// Where a connection stands, for the one line logged if it ends with an escaped error.
struct ConnectionTrace {
    std::string host;
    /// The local program that opened the connection ("curl (pid 4242)"), for its access lines;
    /// empty when not known.
    std::string localProcess;
    /// The capture redirected it here (the client does not know a proxy is there).
    bool captured = false;
    std::string_view phase = "connect-head";
    /// Tests inject faults here: called with each phase a connection enters; may throw. Points
    /// at the context's hook (which outlives its connections), so a connection copies nothing.
    const std::function<void(std::string_view)>* fault = nullptr;

    void enter(std::string_view next) {
        phase = next;
        if (fault && *fault) (*fault)(next);
    }
};

/// Where a captured connection was going before the capture rules redirected it to us; nothing
/// when the socket was not redirected (or the kernel no longer knows).
using CapturedDestinationOf =
    std::function<std::optional<boost::asio::ip::tcp::endpoint>(const boost::asio::ip::tcp::socket&)>;

/// Who gets in, shared by every loop's context.
struct ConnectionAdmission {
    /// Users whose connections to the explicit listener are served (others are closed); none:
    /// every user's.
    std::shared_ptr<LocalUserGate> gate;
    /// Users whose captured connections are served (others are spliced untouched); none: every
    /// user's.
    std::shared_ptr<LocalUserGate> captureGate;
    /// The engine's listener, which no connection may dial.
    OwnListener ownListener;
    /// Connections at once; none: no cap.
    std::shared_ptr<ClientConnectionCap> cap;
    /// The original destination of a captured socket (the kernel's record of the redirect).
    CapturedDestinationOf capturedDestination;
    /// Clients already warned about for refusing our leaf; none: each loop keeps its own.
    std::shared_ptr<RefusedLeaves> refusedLeaves;
};

class LoopContext {
public:
    LoopContext(boost::asio::any_io_executor executor, std::shared_ptr<HTTPSession> http, ConnectionPolicy& policy,
                ConnectionTransports transports, ConnectionTelemetry& telemetry, const EngineLimits& limits,
                std::function<void(std::string_view)> faultInjection = {}, ConnectionAdmission admission = {});
    ~LoopContext();
    LoopContext(const LoopContext&) = delete;
    LoopContext& operator=(const LoopContext&) = delete;

    const boost::asio::any_io_executor& executor() const { return executor_; }
    const std::shared_ptr<HTTPSession>& http() const { return http_; }
    ConnectionPolicy& policy() const { return policy_; }
    const ConnectionTransports& transports() const { return transports_; }
    ConnectionTelemetry& telemetry() const { return telemetry_; }
    const EngineLimits& limits() const { return limits_; }
    /// The engine's listener, which no connection may dial.
    const OwnListener& ownListener() const { return admission_.ownListener; }

    /// Runs a new accepted connection on this loop until it ends; closes it at once instead when
    /// the gate (if any) does not admit it, and answers it 503 and closes it when the cap (if
    /// any) has no place left. An error escaping it is
    /// logged once, with its host and phase; a connection the engine cancelled ends quietly.
    /// Call on this loop.
    void launch(boost::asio::ip::tcp::socket socket);
    /// Runs a connection the capture redirected to us on this loop until it ends: served by its
    /// original destination and its client hello, or spliced untouched to that destination when
    /// its user is not served. Past the cap it is closed (its client speaks TLS, not HTTP, so a
    /// 503 would mean nothing to it); one that was never redirected is closed. Call on this loop.
    void launchCaptured(boost::asio::ip::tcp::socket socket);
    /// Asks every live connection to end (terminal cancellation). Call on this loop.
    void cancelAll();
    /// Connections launched and not yet ended. Call on this loop.
    std::size_t liveConnections() const { return live_.size(); }
    /// The host of each live connection ("(no host yet)" before its CONNECT head or client
    /// hello named one). Call on this loop.
    std::vector<std::string> liveHosts() const;

    /// Starts a graceful stop on this loop: connections idle between requests close now, one
    /// serving a request closes after its answer, and a connection handed to this loop from now
    /// on is closed unserved (it was accepted just before the listeners closed). Splices and
    /// WebSocket sessions have no request end the engine can see: they run on until they end
    /// by themselves or the stop cuts them. `drained` runs on this loop once no connection is
    /// left (at once when none is). Call on this loop, once.
    void beginDrain(std::function<void()> drained);
    /// Whether a graceful stop has begun: a connection then ends after its current request.
    bool draining() const { return draining_; }
    /// The loop's limits on the waits of its intercepted clients; a graceful stop wakes the idle
    /// ones through it, so that an idle connection does not hold the stop up.
    const std::shared_ptr<ClientWaits>& clientWaits() const { return clientWaits_; }

    /// Shuts this loop's HTTP session down and lets go of it and of this context's timer. Call on
    /// this loop when the engine stops, before the loop itself goes: a session deregisters from
    /// its loop when destroyed, and a timer must not outlive the loop's timer service.
    void releaseLoopObjects();

    /// Warns (once per host and program) that the client of `socket` refused our leaf for `host`
    /// with `alert`, naming the program and the fix. A program the trace does not know yet is
    /// looked up now, from the socket: only here, since a lookup for every connection would cost
    /// every connection. Call on this loop, before the socket closes.
    void noteRefusedLeaf(const boost::asio::ip::tcp::socket& socket, const std::string& host, std::string_view alert,
                         const ConnectionTrace& trace);

    /// TCP keep-alive probes as the limits say, for splices and tunnels (both sides).
    void applyKeepAlive(boost::asio::ip::tcp::socket& socket) const;

private:
    struct Live {
        boost::asio::cancellation_signal cancel;
        std::shared_ptr<ConnectionTrace> trace;
    };
    /// "curl (pid 4242)": the program holding the client socket `owner` names; empty when unknown.
    std::string programOf(const SocketOwnerAnswer& owner);
    /// Runs `connection` as a live connection of this loop (cancelled by cancelAll()).
    void spawn(boost::asio::awaitable<void> connection, std::shared_ptr<ConnectionTrace> trace);
    boost::asio::any_io_executor executor_;
    std::shared_ptr<HTTPSession> http_;
    ConnectionPolicy& policy_;
    ConnectionTransports transports_;
    ConnectionTelemetry& telemetry_;
    const EngineLimits& limits_;
    std::function<void(std::string_view)> faultInjection_;
    ConnectionAdmission admission_;
    SocketOwnerLookup owners_;
    SocketProcessLookup processes_;
    std::list<Live> live_;
    bool cancelling_ = false;
    bool draining_ = false;
    std::shared_ptr<ClientWaits> clientWaits_;
    std::function<void()> drained_;
};

} // namespace verdaquin
