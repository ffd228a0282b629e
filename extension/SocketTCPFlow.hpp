#pragma once
// SocketTCPFlow: a redirected client connection seen as a TCP flow. Its remote endpoint is where
// the client meant to go (the original destination the kernel kept for the redirect); it has no
// host name, so the provider reads the client hello's server name.
//
// Threads: members may be called from any thread; the socket's work and the completions run on
// the flow's strand.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "extension/AppProxyFlow.hpp"

namespace verdaquin {

class SocketTCPFlow : public TCPFlow, public std::enable_shared_from_this<SocketTCPFlow> {
public:
    /// The original destination of a redirected connection (SO_ORIGINAL_DST or
    /// IP6T_SO_ORIGINAL_DST), or nothing when the kernel has none for it.
    static std::optional<boost::asio::ip::tcp::endpoint> originalDestination(boost::asio::ip::tcp::socket& socket);

    SocketTCPFlow(boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint destination);

    void open(Completion completion) override;
    void closeRead() override;
    void closeWrite() override;
    std::optional<std::string> remoteHostname() const override { return std::nullopt; }
    std::optional<FlowEndpoint> remoteEndpoint() const override { return endpoint_; }
    void readData(ReadCompletion completion) override;
    void write(std::string data, Completion completion) override;

private:
    boost::asio::ip::tcp::socket socket_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    FlowEndpoint endpoint_;
};

} // namespace verdaquin
