#pragma once
// RedirectedFlowSource: the Linux flow source of transparent capture. Listens on loopback
// (127.0.0.1 and ::1, system-chosen ports) for the connections the capture rules redirect, turns
// each into a SocketTCPFlow whose remote endpoint is the client's original destination, and
// offers it to the provider; a flow the provider declines is relayed straight to its
// destination, the nearest thing to letting it go out untouched once it has been redirected.
// A flow whose client socket belongs to a user the proxy does not serve is relayed that way too,
// never offered: the engine would route it with this device's sign-in. Applying the provider's
// network settings fills the claimed nftables table (NftablesCapture).
//
// Threads: one I/O thread of its own accepts and runs the flows' sockets. start(), stop() and
// applySettings() are called from the host's threads.

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "VerdaquinCore/InterceptEngine/LocalUserGate.hpp"
#include "VerdaquinCore/InterceptEngine/SocketOwnerLookup.hpp"
#include "extension/NftablesCapture.hpp"
#include "extension/TransparentProxyProvider.hpp"

namespace verdaquin {

class RedirectedFlowSource {
public:
    /// `describeProcesses`: name the local process of every captured flow in the debug log.
    /// `owners`: which users' flows are offered to the provider; none: every user's.
    RedirectedFlowSource(NftablesCapture& capture, bool describeProcesses, std::shared_ptr<LocalUserGate> owners);
    ~RedirectedFlowSource();
    RedirectedFlowSource(const RedirectedFlowSource&) = delete;
    RedirectedFlowSource& operator=(const RedirectedFlowSource&) = delete;

    /// Opens the listeners and starts offering flows to `provider`. Throws when the IPv4
    /// listener cannot be opened (an IPv6 one is optional: without it IPv6 is not captured).
    void start(std::weak_ptr<TransparentProxyProvider> provider);
    /// The provider's settings applier: installs the capture rules for our listeners.
    std::optional<std::string> applySettings(const TransparentProxyNetworkSettings& settings);
    /// Removes the capture table, then closes the listeners. Flows already taken go on until
    /// the provider stops. Idempotent.
    void stop();

    NftablesCapture::Ports ports() const { return ports_; }

private:
    static boost::asio::awaitable<void> acceptLoop(RedirectedFlowSource* self, boost::asio::ip::tcp::acceptor* acceptor);
    void offer(boost::asio::ip::tcp::socket socket);

    NftablesCapture& capture_;
    bool describeProcesses_;
    std::shared_ptr<LocalUserGate> owners_;
    SocketOwnerLookup ownerLookup_; // on the I/O thread only
    std::weak_ptr<TransparentProxyProvider> provider_;
    boost::asio::io_context io_{1};
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor4_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor6_;
    NftablesCapture::Ports ports_;
    std::thread thread_;
};

} // namespace verdaquin
