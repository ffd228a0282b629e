#pragma once
// FlowRelay: carries a taken TCP flow's bytes either through the engine (a loopback connection
// that begins with a CONNECT for the flow's host) or straight to the flow's destination. An
// engine relay that fails before its byte copying starts falls back to a direct relay, so a
// taken flow is never dropped only because the engine is unavailable. Both directions copy one
// block at a time: the next read waits for the previous write, which gives back-pressure.
//
// Threads: start either relay from any thread; it continues on its connection's strand and on
// the flow's threads. Every continuation first checks that the owner still exists and stops
// quietly once it is gone.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "extension/AppProxyFlow.hpp"
#include "extension/ProxyConnection.hpp"

namespace verdaquin {

/// The process's relay threads (two). They are never torn down: a connection may be released
/// on any thread at any time (by a flow's pending read, say), and its socket must still find its
/// event loop then.
boost::asio::any_io_executor sharedRelayExecutor();

struct FlowRelayContext {
    /// Where the relays' connections run (each on a strand of its own).
    boost::asio::any_io_executor executor = sharedRelayExecutor();
    /// Relays go on only while this lives (the provider, or the flow source for its own).
    std::weak_ptr<const void> owner;
    /// The engine's listening address.
    std::string engineAddress = "127.0.0.1";
    std::chrono::milliseconds connectTimeout = ProxyConnection::defaultConnectTimeout;
};

class FlowRelay {
public:
    /// Largest block received from a connection at once.
    static constexpr std::size_t receiveLimit = 65536;

    /// "CONNECT host:443 HTTP/1.1\r\n\r\n": the host exactly as given (an IPv6 literal without
    /// brackets).
    static std::string connectRequest(std::string_view host);
    /// Whether the engine's answer head (the bytes before the first CR LF CR LF) accepts the
    /// CONNECT: its status line's second space-separated piece is a decimal number from 200 to
    /// 299.
    static bool acceptsConnect(std::string_view head);

    /// Relays `flow` through the engine listening on `enginePort`, naming `hostname` in the
    /// CONNECT. `initialBytes` (already read from the flow) are sent right after the engine's
    /// answer.
    static void startEngineRelay(const FlowRelayContext& context, std::shared_ptr<TCPFlow> flow,
                                 FlowEndpoint remoteEndpoint, std::string hostname, int enginePort, bool isOpen,
                                 std::string initialBytes);
    /// Relays `flow` straight to `remoteEndpoint`, sending `initialBytes` first.
    static void startDirectRelay(const FlowRelayContext& context, std::shared_ptr<TCPFlow> flow,
                                 FlowEndpoint remoteEndpoint, bool isOpen, std::string initialBytes);

    /// Copies both ways between `flow` (open) and `connection` (ready). `leftover` goes to the
    /// flow before anything else the connection sends; `initialBytes` to the connection before
    /// anything else the flow sends.
    static void startPumps(const FlowRelayContext& context, std::shared_ptr<TCPFlow> flow,
                           std::shared_ptr<ProxyConnection> connection, std::string leftover,
                           std::string initialBytes);
};

} // namespace verdaquin
