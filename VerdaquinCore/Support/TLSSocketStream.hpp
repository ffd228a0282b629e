#pragma once
// TLSSocketStream: TLS over a TCP socket without asio::ssl::stream's in-memory BIO pair. OpenSSL
// writes each record straight to the socket and takes what the socket's reads brought from one
// input buffer (the only copy on the way), and a read whose bytes OpenSSL already holds completes
// without a trip through the loop. On an intercepted keep-alive request the BIO pair's two copies,
// its buffers and the composed operation around every call cost more CPU than the decryption
// itself. Waiting for more is Asio's socket read rather than a readiness wait, which would re-arm
// epoll (an epoll_ctl) every time.
//
// Speaks Asio's AsyncReadStream and AsyncWriteStream (for pumps, composed writes and the
// WebSocket bridge) and, for the hot paths, awaitable `read` and `write` that try first and wait
// on the socket only when OpenSSL asks to. Bytes read before the TLS began (a client hello that
// came in with the CONNECT head) are handed to OpenSSL first. Errors are those asio::ssl::stream
// reports, so callers and the words they log do not change: the SSL category with OpenSSL's first
// error, eof after the peer's close_notify, stream_truncated when the peer closed without one,
// and the socket's own error otherwise.
//
// Lives on its socket's loop; one read and one write in flight at a time. OpenSSL's BIO points
// at the stream, so the stream does not move.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>

#include <openssl/ssl.h>

namespace verdaquin {

class TLSSocketStream {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using next_layer_type = boost::asio::ip::tcp::socket;
    using lowest_layer_type = boost::asio::ip::tcp::socket;
    using handshake_type = boost::asio::ssl::stream_base::handshake_type;

    /// TLS over `socket` with `context`'s settings; `prefix` holds bytes the peer sent that were
    /// already read from the socket. Puts the socket in non-blocking mode.
    TLSSocketStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context, std::string prefix = {});
    ~TLSSocketStream();
    TLSSocketStream(const TLSSocketStream&) = delete;
    TLSSocketStream& operator=(const TLSSocketStream&) = delete;

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    next_layer_type& next_layer() noexcept { return socket_; }
    lowest_layer_type& lowest_layer() noexcept { return socket_; }
    SSL* native_handle() noexcept { return ssl_; }

    /// What an attempt needs before it can go on.
    enum class Want { nothing, read, write };
    /// One attempt's outcome: done (`want` is nothing, with `error` and `bytes`), or to be tried
    /// again once the socket allows `want`.
    struct Step {
        Want want = Want::nothing;
        boost::system::error_code error;
        std::size_t bytes = 0;
    };

    /// Decrypted bytes into `into` (some, not all), without waiting.
    Step readSome(boost::asio::mutable_buffer into);
    /// Encrypts and sends some of `bytes` (at most a record), without waiting. An attempt that
    /// asked to wait must be repeated with the same bytes.
    Step writeSome(boost::asio::const_buffer bytes);
    Step handshakeStep(handshake_type type);
    /// Our close_notify, then the peer's.
    Step shutdownStep();

    /// Some decrypted bytes into `into`, waiting for them as needed: the error and the count.
    boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read(boost::asio::mutable_buffer into);
    /// All of `bytes`, unless an error stops it first: the error and the count written.
    boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> write(boost::asio::const_buffer bytes);

    template <typename MutableBufferSequence, typename Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        const auto into = firstBuffer<boost::asio::mutable_buffer>(buffers);
        return compose<true>([into](TLSSocketStream& s) { return s.readSome(into); }, std::forward<Token>(token));
    }
    template <typename ConstBufferSequence, typename Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        const auto bytes = firstBuffer<boost::asio::const_buffer>(buffers);
        return compose<true>([bytes](TLSSocketStream& s) { return s.writeSome(bytes); }, std::forward<Token>(token));
    }
    template <typename Token>
    auto async_handshake(handshake_type type, Token&& token) {
        return compose<false>([type](TLSSocketStream& s) { return s.handshakeStep(type); }, std::forward<Token>(token));
    }
    template <typename Token>
    auto async_shutdown(Token&& token) {
        return compose<false>([](TLSSocketStream& s) { return s.shutdownStep(); }, std::forward<Token>(token));
    }

private:
    friend struct TLSSocketStreamBIO;

    // Like asio::ssl::stream, an operation works on the first buffer that holds anything.
    template <typename Buffer, typename Sequence>
    static Buffer firstBuffer(const Sequence& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
            const Buffer buffer(*it);
            if (buffer.size() > 0) return buffer;
        }
        return Buffer();
    }

    /// Repeats `attempt` until it is done, reading the socket or waiting until it takes more
    /// in between. A result that came at once is delivered through the loop, never from inside
    /// the initiating call.
    template <bool WithBytes, typename Attempt>
    class Operation {
    public:
        Operation(TLSSocketStream& stream, Attempt attempt) : stream_(stream), attempt_(std::move(attempt)) {}

        // Started, or resumed after a result that came at once.
        template <typename Self>
        void operator()(Self& self) {
            if (finishing_)
                finish(self);
            else
                attempt(self);
        }
        // The socket takes more.
        template <typename Self>
        void operator()(Self& self, boost::system::error_code waited) {
            if (waited) return finish(self, Step{Want::nothing, waited, 0});
            attempt(self);
        }
        // The socket's read ended.
        template <typename Self>
        void operator()(Self& self, boost::system::error_code error, std::size_t bytes) {
            if (const auto failed = stream_.filled(error, bytes)) return finish(self, Step{Want::nothing, failed, 0});
            attempt(self);
        }

    private:
        template <typename Self>
        void attempt(Self& self) {
            const Step step = attempt_(stream_);
            if (step.want == Want::read && !stream_.socketReading_) {
                suspended_ = true;
                stream_.socket_.async_read_some(stream_.inputSpace(), std::move(self));
            } else if (step.want != Want::nothing) {
                // (Wanting to read while another operation reads the socket: that read brings
                // what both need.)
                suspended_ = true;
                stream_.socket_.async_wait(step.want == Want::write ? boost::asio::socket_base::wait_write
                                                                    : boost::asio::socket_base::wait_read,
                                           std::move(self));
            } else if (suspended_) {
                finish(self, step);
            } else {
                finishing_ = true;
                result_ = step;
                boost::asio::post(stream_.get_executor(), std::move(self));
            }
        }
        template <typename Self>
        void finish(Self& self, const Step& step) {
            result_ = step;
            finish(self);
        }
        template <typename Self>
        void finish(Self& self) {
            if constexpr (WithBytes)
                self.complete(result_.error, result_.bytes);
            else
                self.complete(result_.error);
        }

        TLSSocketStream& stream_;
        Attempt attempt_;
        Step result_;
        bool suspended_ = false;
        bool finishing_ = false;
    };

    template <bool WithBytes, typename Attempt, typename Token>
    auto compose(Attempt attempt, Token&& token) {
        using Signature = std::conditional_t<WithBytes, void(boost::system::error_code, std::size_t),
                                             void(boost::system::error_code)>;
        return boost::asio::async_compose<Token, Signature>(Operation<WithBytes, Attempt>(*this, std::move(attempt)),
                                                            token, socket_);
    }

    /// Turns a failed call's `result` into a step: a wait, or the error asio::ssl would report.
    Step outcome(int result);
    /// Where the socket's next read goes: the whole input buffer (OpenSSL asks for more only once
    /// it has taken everything). Marks the socket as being read.
    boost::asio::mutable_buffer inputSpace();
    /// Takes in what a socket read brought; answers the error that ends the operation, if any
    /// (the socket's end is not one: OpenSSL reads it and tells a clean close from a cut).
    boost::system::error_code filled(const boost::system::error_code& error, std::size_t bytes);
    /// Waits for the socket as `want` says (reading it, for a read), on the awaitable paths.
    boost::asio::awaitable<boost::system::error_code> waitFor(Want want);

    /// A whole record and its header, as asio::ssl reads at most.
    static constexpr std::size_t kInputBytes = 17 * 1024;

    boost::asio::ip::tcp::socket socket_;
    SSL* ssl_ = nullptr;
    bool handshakeStarted_ = false;
    // What the socket's reads (or the bytes before TLS) brought and OpenSSL has not yet taken.
    std::unique_ptr<char[]> input_;
    std::size_t inputCapacity_ = 0;
    std::size_t inputBegin_ = 0;
    std::size_t inputEnd_ = 0;
    bool endOfInput_ = false;
    bool socketReading_ = false;
    // The errno of a failed send, for OpenSSL's "system call" failures.
    int socketError_ = 0;
};

} // namespace verdaquin
