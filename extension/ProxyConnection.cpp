#include "extension/ProxyConnection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "VerdaquinCore/Support/OutboundSocket.hpp"

namespace verdaquin {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
std::uint16_t portOrHTTPS(long port) {
    if (port < 0 || port >= 65536) return 443;
    return static_cast<std::uint16_t>(port);
}
} // namespace

std::shared_ptr<ProxyConnection> ProxyConnection::create(const asio::any_io_executor& executor, std::string host,
                                                         long port, std::chrono::milliseconds connectTimeout) {
    return std::shared_ptr<ProxyConnection>(
        new ProxyConnection(executor, std::move(host), portOrHTTPS(port), connectTimeout));
}

ProxyConnection::ProxyConnection(const asio::any_io_executor& executor, std::string host, std::uint16_t port,
                                 std::chrono::milliseconds connectTimeout)
    : strand_(asio::make_strand(executor))
    , host_(std::move(host))
    , port_(port)
    , connectTimeout_(connectTimeout)
    , resolver_(strand_)
    , socket_(strand_)
    , connectTimer_(strand_) {}

ProxyConnection::~ProxyConnection() = default;

void ProxyConnection::start(StartCompletion completion) {
    asio::dispatch(strand_, [self = shared_from_this(), completion = std::move(completion)]() mutable {
        self->startCompletion_ = std::move(completion);
        if (self->cancelled_) return self->finishStart(asio::error::operation_aborted);
        self->connectTimer_.expires_after(self->connectTimeout_);
        self->connectTimer_.async_wait([self](boost::system::error_code ec) {
            if (!ec) self->finishStart(asio::error::timed_out);
        });
        // Address literals are taken as they are; names go through the resolver.
        self->resolver_.async_resolve(
            self->host_, std::to_string(self->port_),
            [self](boost::system::error_code ec, tcp::resolver::results_type results) {
                if (ec) return self->finishStart(ec);
                if (!self->startCompletion_) return; // timed out or cancelled meanwhile
                asio::co_spawn(self->strand_, connectOutbound(&self->socket_, std::move(results)),
                               [self](std::exception_ptr error, boost::system::error_code connectError) {
                                   if (error) connectError = asio::error::fault;
                                   if (!connectError) {
                                       boost::system::error_code ignored;
                                       self->socket_.set_option(tcp::no_delay(true), ignored);
                                   }
                                   self->finishStart(connectError);
                               });
            });
    });
}

void ProxyConnection::finishStart(boost::system::error_code ec) {
    if (!startCompletion_) return;
    auto completion = std::move(startCompletion_);
    startCompletion_ = nullptr;
    connectTimer_.cancel();
    if (ec) {
        // A failed start cancels the connection before reporting.
        cancelled_ = true;
        resolver_.cancel();
        boost::system::error_code ignored;
        socket_.close(ignored);
    }
    completion(ec);
}

void ProxyConnection::send(std::string data, SendCompletion completion) {
    asio::dispatch(strand_, [self = shared_from_this(), data = std::move(data),
                             completion = std::move(completion)]() mutable {
        if (self->cancelled_) return completion(asio::error::operation_aborted);
        auto buffer = std::make_shared<std::string>(std::move(data));
        asio::async_write(self->socket_, asio::buffer(*buffer),
                          [self, buffer, completion = std::move(completion)](boost::system::error_code ec,
                                                                               std::size_t) { completion(ec); });
    });
}

void ProxyConnection::receive(std::size_t maximum, ReceiveCompletion completion) {
    asio::dispatch(strand_, [self = shared_from_this(), maximum, completion = std::move(completion)]() mutable {
        if (self->cancelled_) return completion({}, false, asio::error::operation_aborted);
        auto buffer = std::make_shared<std::string>(std::max<std::size_t>(maximum, 1), '\0');
        self->socket_.async_read_some(
            asio::buffer(*buffer), [self, buffer, completion = std::move(completion)](boost::system::error_code ec,
                                                                                     std::size_t n) {
                buffer->resize(n);
                if (ec == asio::error::eof) return completion(std::move(*buffer), true, {});
                completion(std::move(*buffer), false, ec);
            });
    });
}

void ProxyConnection::cancel() {
    asio::dispatch(strand_, [self = shared_from_this()] {
        self->cancelled_ = true;
        self->resolver_.cancel();
        self->connectTimer_.cancel();
        boost::system::error_code ignored;
        self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
        self->socket_.close(ignored);
        if (self->startCompletion_) self->finishStart(asio::error::operation_aborted);
    });
}

} // namespace verdaquin
