#pragma once
// A TCP socket that first yields bytes read earlier by someone else: the bytes that followed the
// CONNECT head in the same read (often the start of the TLS client hello) must reach the TLS
// server before anything read later. Used as the next layer of the intercepted connection's
// asio::ssl::stream; lives on the connection's event loop.

#include <string>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

namespace verdaquin {

class PrefixedStream {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using lowest_layer_type = boost::asio::ip::tcp::socket::lowest_layer_type;
    using next_layer_type = boost::asio::ip::tcp::socket;

    PrefixedStream(boost::asio::ip::tcp::socket socket, std::string prefix)
        : socket_(std::move(socket))
        , prefix_(std::move(prefix)) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }
    const lowest_layer_type& lowest_layer() const noexcept { return socket_.lowest_layer(); }
    next_layer_type& next_layer() noexcept { return socket_; }

    template <typename MutableBufferSequence, typename ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        if (offset_ < prefix_.size()) {
            const std::size_t n =
                boost::asio::buffer_copy(buffers, boost::asio::buffer(prefix_.data() + offset_, prefix_.size() - offset_));
            offset_ += n;
            if (offset_ == prefix_.size()) {
                prefix_.clear();
                prefix_.shrink_to_fit();
                offset_ = 0;
            }
            return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
                [](auto handler, executor_type ex, std::size_t count) {
                    auto handlerEx = boost::asio::get_associated_executor(handler, ex);
                    boost::asio::post(handlerEx, [h = std::move(handler), count]() mutable {
                        std::move(h)(boost::system::error_code{}, count);
                    });
                },
                token, socket_.get_executor(), n);
        }
        return socket_.async_read_some(buffers, std::forward<ReadToken>(token));
    }

    template <typename ConstBufferSequence, typename WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        return socket_.async_write_some(buffers, std::forward<WriteToken>(token));
    }

private:
    boost::asio::ip::tcp::socket socket_;
    std::string prefix_;
    std::size_t offset_ = 0;
};

} // namespace verdaquin
