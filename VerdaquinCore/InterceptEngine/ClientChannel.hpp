#pragma once
// ClientChannel: the decrypted side of an intercepted client connection (TLS server stream over
// the loopback socket), as the front HTTP handler, dispatch and WebSocket interception see it.
// Lives on the connection's event loop; one write in flight at a time. A write the client lets
// make no progress for the write-stall limit ends the connection: a client that stops reading
// would otherwise hold its connection, and the paused upstream transfer behind it, for good.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "VerdaquinCore/InterceptEngine/PrefixedStream.hpp"

namespace verdaquin {

class ClientChannel {
public:
    using TLSStream = boost::asio::ssl::stream<PrefixedStream>;

    ClientChannel(boost::asio::ip::tcp::socket socket, std::string leftover,
                  std::shared_ptr<boost::asio::ssl::context> context, std::chrono::milliseconds writeStall);

    TLSStream& stream() { return stream_; }
    boost::asio::ip::tcp::socket& socket() { return stream_.next_layer().next_layer(); }

    /// Writes all of `bytes`; false when the write failed or the client acknowledged none of our
    /// bytes for the write-stall limit (the connection is then closed). Progress is what the
    /// client's TCP acknowledges, not the write's own completions: the kernel wakes a blocked
    /// writer only once half its send buffer is free, which a slow but steady reader may take
    /// longer than the limit to reach.
    boost::asio::awaitable<bool> write(std::string_view bytes);
    /// Whether a write ended the connection for making no progress.
    bool writeStalled() const { return writeStalled_; }
    /// Closes the connection in both directions at once (no TLS close_notify: after an error
    /// the peer may be gone).
    void close();
    /// Ends the connection after a complete answer: TLS close_notify first (so the client can
    /// tell a complete close from a cut connection), waiting at most `closeNotifyWait` for the
    /// client's own, then close().
    boost::asio::awaitable<void> gracefulClose();
    /// Closes after an error answer: close_notify, stop sending, then read and drop what the
    /// client still sends for a short while, so that closing does not reset the connection
    /// before the client has read the answer.
    boost::asio::awaitable<void> lingeringClose();

    static constexpr std::chrono::milliseconds closeNotifyWait{1000};
    static constexpr std::chrono::milliseconds lingerTime{2000};
    bool isOpen() const { return open_; }
    /// The local program that opened the connection, as access lines name it ("curl (pid
    /// 4242)"); empty when the engine could not tell.
    const std::string& localProcess() const { return localProcess_; }
    void setLocalProcess(std::string description) { localProcess_ = std::move(description); }

private:
    std::shared_ptr<boost::asio::ssl::context> context_;
    TLSStream stream_;
    std::chrono::milliseconds writeStall_;
    bool open_ = true;
    bool writeStalled_ = false;
    std::string localProcess_;
};

/// One complete plain-text answer: Content-Type "text/plain; charset=utf-8", Content-Length,
/// and "Connection: close" when `keepAlive` is false. A failed write ends it quietly. `text` must
/// outlive the call (the callers pass literals).
boost::asio::awaitable<void> writePlainResponse(ClientChannel& channel, int status, std::string_view text, bool keepAlive);

} // namespace verdaquin
