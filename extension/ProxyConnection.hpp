#pragma once
// ProxyConnection: one outbound TCP connection of the flow relay (to the engine's loopback
// listener or straight to a flow's destination), with a strand of its own on which every
// completion runs. The socket carries the process's outbound mark, so a capturing packet filter
// lets it pass.
//
// Threads: any member may be called from any thread; completions run on the connection's strand.
// One receive and one send may be outstanding at a time.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace verdaquin {

class ProxyConnection : public std::enable_shared_from_this<ProxyConnection> {
public:
    using StartCompletion = std::function<void(boost::system::error_code)>;
    using SendCompletion = std::function<void(boost::system::error_code)>;
    /// Bytes received (possibly none); `complete` at the end of the peer's stream; or the error.
    using ReceiveCompletion = std::function<void(std::string data, bool complete, boost::system::error_code)>;

    /// How long connecting may take before start() reports a time-out (the connection was left
    /// waiting: no answer from the peer).
    static constexpr std::chrono::milliseconds defaultConnectTimeout{std::chrono::seconds(15)};

    /// To `host` (a name or an address literal) and `port`; a port of 65536 or more means 443.
    static std::shared_ptr<ProxyConnection> create(const boost::asio::any_io_executor& executor, std::string host,
                                                   long port,
                                                   std::chrono::milliseconds connectTimeout = defaultConnectTimeout);
    ~ProxyConnection();
    ProxyConnection(const ProxyConnection&) = delete;
    ProxyConnection& operator=(const ProxyConnection&) = delete;

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }

    /// Resolves and connects. The completion runs at most once: without error when the
    /// connection is ready, with the error when it failed, was refused or timed out (the
    /// connection is then cancelled first).
    void start(StartCompletion completion);
    /// Sends all of `data`.
    void send(std::string data, SendCompletion completion);
    /// Receives at least one and at most `maximum` bytes.
    void receive(std::size_t maximum, ReceiveCompletion completion);
    /// Closes the connection; outstanding operations complete with operation_aborted.
    void cancel();

private:
    ProxyConnection(const boost::asio::any_io_executor& executor, std::string host, std::uint16_t port,
                    std::chrono::milliseconds connectTimeout);
    void finishStart(boost::system::error_code ec);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::string host_;
    std::uint16_t port_;
    std::chrono::milliseconds connectTimeout_;
    boost::asio::ip::tcp::resolver resolver_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer connectTimer_;
    StartCompletion startCompletion_;
    bool cancelled_ = false;
};

} // namespace verdaquin
