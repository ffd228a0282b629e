#include "VerdaquinCore/Support/TLSSocketStream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>

namespace verdaquin {

namespace asio = boost::asio;
using boost::system::error_code;

// The BIO OpenSSL reads and writes through: reads take what the socket's reads left in the input
// buffer (and ask to be retried when it is empty: the stream then reads the socket through the
// loop); writes go straight to the socket, with MSG_NOSIGNAL so that writing to a peer that has
// gone is an error, not a signal. A write that would block is marked for retry, which OpenSSL
// reports as wanting to write.
struct TLSSocketStreamBIO {
    static TLSSocketStream& stream(BIO* bio) { return *static_cast<TLSSocketStream*>(BIO_get_data(bio)); }

    static int read(BIO* bio, char* data, std::size_t size, std::size_t* done) {
        BIO_clear_retry_flags(bio);
        TLSSocketStream& s = stream(bio);
        *done = 0;
        if (s.inputBegin_ == s.inputEnd_) {
            if (!s.endOfInput_) BIO_set_retry_read(bio);
            return 0;
        }
        const std::size_t n = std::min(size, s.inputEnd_ - s.inputBegin_);
        std::memcpy(data, s.input_.get() + s.inputBegin_, n);
        s.inputBegin_ += n;
        *done = n;
        return 1;
    }

    static int write(BIO* bio, const char* data, std::size_t size, std::size_t* done) {
        BIO_clear_retry_flags(bio);
        TLSSocketStream& s = stream(bio);
        const ssize_t n = ::send(s.socket_.native_handle(), data, size, MSG_NOSIGNAL);
        if (n >= 0) {
            *done = static_cast<std::size_t>(n);
            return 1;
        }
        *done = 0;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            BIO_set_retry_write(bio);
        else
            s.socketError_ = errno;
        return 0;
    }

    static long control(BIO* bio, int command, long, void*) {
        switch (command) {
        case BIO_CTRL_FLUSH: return 1; // nothing is held back: every write went to the socket
        case BIO_CTRL_EOF: {
            const TLSSocketStream& s = stream(bio);
            return s.endOfInput_ && s.inputBegin_ == s.inputEnd_ ? 1 : 0;
        }
        default: return 0;
        }
    }

    static BIO_METHOD* method() {
        static BIO_METHOD* const made = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "verdaquin socket");
            if (!m || !BIO_meth_set_read_ex(m, read) || !BIO_meth_set_write_ex(m, write) ||
                !BIO_meth_set_ctrl(m, control))
                throw std::runtime_error("cannot make the TLS socket BIO");
            return m;
        }();
        return made;
    }
};

namespace {

error_code sslError(unsigned long code) {
    return error_code(static_cast<int>(code), asio::error::get_ssl_category());
}

// OpenSSL reads the thread's error queue to tell why a call failed, so it must be empty before
// one; a failure here empties it after taking its first entry.
void clearErrors() {
    if (ERR_peek_error() != 0) ERR_clear_error();
}

} // namespace

TLSSocketStream::TLSSocketStream(asio::ip::tcp::socket socket, asio::ssl::context& context, std::string prefix)
    : socket_(std::move(socket)) {
    if (!prefix.empty()) {
        inputCapacity_ = std::max(kInputBytes, prefix.size());
        input_ = std::make_unique_for_overwrite<char[]>(inputCapacity_);
        std::memcpy(input_.get(), prefix.data(), prefix.size());
        inputEnd_ = prefix.size();
    }
    ssl_ = SSL_new(context.native_handle());
    if (!ssl_) {
        const unsigned long code = ERR_get_error();
        ERR_clear_error();
        throw boost::system::system_error(sslError(code), "cannot start TLS");
    }
    // A write completes a record at a time, as with asio::ssl::stream. OpenSSL keeps its record
    // buffers from record to record (giving them back when idle cost two allocations per record
    // each way, and an idle stream holds only the pages it touched: about 10 KiB).
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    // A close without close_notify ends the stream quietly (no alert sent into a closed
    // socket); the socket's end, noted by the stream, tells it from a clean close.
    SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // OpenSSL takes what the input buffer holds in one call rather than a record header first.
    SSL_set_read_ahead(ssl_, 1);
    BIO* bio = BIO_new(TLSSocketStreamBIO::method());
    if (!bio) {
        SSL_free(ssl_);
        throw std::runtime_error("cannot make the TLS socket BIO");
    }
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    error_code ignored;
    socket_.non_blocking(true, ignored);
}

TLSSocketStream::~TLSSocketStream() { SSL_free(ssl_); }

TLSSocketStream::Step TLSSocketStream::readSome(asio::mutable_buffer into) {
    if (into.size() == 0) return {};
    clearErrors();
    std::size_t n = 0;
    const int result = SSL_read_ex(ssl_, into.data(), into.size(), &n);
    if (result == 1) return Step{Want::nothing, {}, n};
    return outcome(result);
}

TLSSocketStream::Step TLSSocketStream::writeSome(asio::const_buffer bytes) {
    if (bytes.size() == 0) return {};
    clearErrors();
    std::size_t n = 0;
    const int result = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n);
    if (result == 1) return Step{Want::nothing, {}, n};
    return outcome(result);
}

asio::awaitable<std::pair<error_code, std::size_t>> TLSSocketStream::read(asio::mutable_buffer into) {
    for (;;) {
        const Step step = readSome(into);
        if (step.want == Want::nothing) co_return std::pair{step.error, step.bytes};
        if (const error_code failed = co_await waitFor(step.want)) co_return std::pair{failed, std::size_t{0}};
    }
}

asio::awaitable<std::pair<error_code, std::size_t>> TLSSocketStream::write(asio::const_buffer bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const Step step = writeSome(bytes + written);
        if (step.want == Want::nothing) {
            written += step.bytes;
            if (step.error) co_return std::pair{step.error, written};
            continue;
        }
        if (const error_code failed = co_await waitFor(step.want)) co_return std::pair{failed, written};
    }
    co_return std::pair{error_code(), written};
}

asio::awaitable<error_code> TLSSocketStream::waitFor(Want want) {
    if (want == Want::write || socketReading_) {
        const auto what = want == Want::write ? asio::socket_base::wait_write : asio::socket_base::wait_read;
        auto [error] = co_await socket_.async_wait(what, asio::as_tuple(asio::use_awaitable));
        co_return error;
    }
    auto [error, bytes] = co_await socket_.async_read_some(inputSpace(), asio::as_tuple(asio::use_awaitable));
    co_return filled(error, bytes);
}

asio::mutable_buffer TLSSocketStream::inputSpace() {
    socketReading_ = true;
    inputBegin_ = inputEnd_ = 0;
    if (!input_) {
        inputCapacity_ = kInputBytes;
        input_ = std::make_unique_for_overwrite<char[]>(inputCapacity_);
    }
    return asio::buffer(input_.get(), inputCapacity_);
}

error_code TLSSocketStream::filled(const error_code& error, std::size_t bytes) {
    socketReading_ = false;
    inputEnd_ += bytes;
    if (error == asio::error::eof) {
        endOfInput_ = true;
        return {};
    }
    return error;
}

TLSSocketStream::Step TLSSocketStream::handshakeStep(handshake_type type) {
    if (!handshakeStarted_) {
        handshakeStarted_ = true;
        if (type == asio::ssl::stream_base::client)
            SSL_set_connect_state(ssl_);
        else
            SSL_set_accept_state(ssl_);
    }
    clearErrors();
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) return {};
    return outcome(result);
}

TLSSocketStream::Step TLSSocketStream::shutdownStep() {
    clearErrors();
    int result = SSL_shutdown(ssl_);
    // 0: ours is sent; the second call waits for the peer's.
    if (result == 0) result = SSL_shutdown(ssl_);
    if (result == 1) return {};
    return outcome(result);
}

TLSSocketStream::Step TLSSocketStream::outcome(int result) {
    const int reason = SSL_get_error(ssl_, result);
    const unsigned long first = ERR_get_error();
    if (first != 0) ERR_clear_error();
    const int socketError = std::exchange(socketError_, 0);
    switch (reason) {
    case SSL_ERROR_WANT_READ: return Step{Want::read, {}, 0};
    case SSL_ERROR_WANT_WRITE: return Step{Want::write, {}, 0};
    case SSL_ERROR_ZERO_RETURN:
        // Unexpected ends are let through as closes: the socket's end tells them apart.
        return Step{Want::nothing, endOfInput_ ? error_code(asio::ssl::error::stream_truncated) : asio::error::eof, 0};
    case SSL_ERROR_SSL: return Step{Want::nothing, sslError(first), 0};
    case SSL_ERROR_SYSCALL:
        if (first != 0) return Step{Want::nothing, sslError(first), 0};
        if (socketError != 0) return Step{Want::nothing, error_code(socketError, asio::error::get_system_category()), 0};
        if (endOfInput_) return Step{Want::nothing, asio::ssl::error::stream_truncated, 0};
        return Step{Want::nothing, asio::ssl::error::unspecified_system_error, 0};
    default: return Step{Want::nothing, asio::ssl::error::unexpected_result, 0};
    }
}

} // namespace verdaquin
