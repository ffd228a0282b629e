#include "extension/SocketTCPFlow.hpp"

#include <cstring>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <sys/socket.h>

#ifndef IP6T_SO_ORIGINAL_DST
#define IP6T_SO_ORIGINAL_DST 80 // linux/netfilter_ipv6/ip6_tables.h
#endif

namespace verdaquin {

namespace asio = boost::asio;
using asio::ip::tcp;

std::optional<tcp::endpoint> SocketTCPFlow::originalDestination(tcp::socket& socket) {
    const int fd = socket.native_handle();
    boost::system::error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (ec) return std::nullopt;
    if (local.address().is_v4()) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &address, &length) != 0) return std::nullopt;
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &address.sin_addr, 4);
        return tcp::endpoint(asio::ip::address_v4(bytes), ntohs(address.sin_port));
    }
    sockaddr_in6 address{};
    socklen_t length = sizeof address;
    if (::getsockopt(fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &address, &length) != 0) return std::nullopt;
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &address.sin6_addr, 16);
    return tcp::endpoint(asio::ip::address_v6(bytes), ntohs(address.sin6_port));
}

SocketTCPFlow::SocketTCPFlow(tcp::socket socket, tcp::endpoint destination)
    : socket_(std::move(socket))
    , strand_(asio::make_strand(socket_.get_executor()))
    , endpoint_{destination.address().to_string(), std::to_string(destination.port())} {
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
}

void SocketTCPFlow::open(Completion completion) {
    // Accepted already: the client is connected.
    asio::dispatch(strand_, [self = shared_from_this(), completion = std::move(completion)] {
        completion(self->socket_.is_open() ? boost::system::error_code{} : asio::error::not_connected);
    });
}

void SocketTCPFlow::closeRead() {
    asio::dispatch(strand_, [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->socket_.shutdown(tcp::socket::shutdown_receive, ignored);
    });
}

void SocketTCPFlow::closeWrite() {
    asio::dispatch(strand_, [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
    });
}

void SocketTCPFlow::readData(ReadCompletion completion) {
    asio::dispatch(strand_, [self = shared_from_this(), completion = std::move(completion)]() mutable {
        auto buffer = std::make_shared<std::string>(64 * 1024, '\0');
        self->socket_.async_read_some(
            asio::buffer(*buffer),
            asio::bind_executor(self->strand_, [self, buffer, completion = std::move(completion)](
                                                   boost::system::error_code ec, std::size_t n) {
                buffer->resize(n);
                if (ec == asio::error::eof) return completion(std::string(), {});
                completion(ec ? std::nullopt : std::optional<std::string>(std::move(*buffer)), ec);
            }));
    });
}

void SocketTCPFlow::write(std::string data, Completion completion) {
    asio::dispatch(strand_, [self = shared_from_this(), data = std::move(data),
                             completion = std::move(completion)]() mutable {
        auto buffer = std::make_shared<std::string>(std::move(data));
        asio::async_write(self->socket_, asio::buffer(*buffer),
                          asio::bind_executor(self->strand_, [self, buffer, completion = std::move(completion)](
                                                                 boost::system::error_code ec, std::size_t) {
                              completion(ec);
                          }));
    });
}

} // namespace verdaquin
