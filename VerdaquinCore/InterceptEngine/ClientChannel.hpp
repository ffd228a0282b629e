#pragma once
// ClientChannel: the decrypted side of an intercepted client connection (TLS server stream over
// the loopback socket), as the front HTTP handler, dispatch and WebSocket interception see it.
// Lives on the connection's event loop; one read and one write in flight at a time. A write the
// client lets make no progress for the write-stall limit ends the connection: a client that stops
// reading would otherwise hold its connection, and the paused upstream transfer behind it, for
// good.
//
// ClientWaits: the limits on those reads and writes, kept by one timer per loop rather than one
// per wait. A request's reads and writes only note when they began or must end; the loop's timer
// looks at every channel each tick and cancels a wait that ran out. A timer (or a race of the
// operation against one) per read and write cost more CPU than the rest of the request's own work
// on the client side, and the limits are seconds to minutes long, so a tick's lateness is
// nothing beside them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "VerdaquinCore/Support/TLSSocketStream.hpp"

namespace verdaquin {

class ClientChannel;

/// The one timer of a loop that ends the client reads and writes that ran out of time, and wakes
/// the idle ones when a graceful stop begins. Shared by the loop's context and its channels (a
/// channel may outlive the loop's objects while the engine stops); used on that loop only.
class ClientWaits : public std::enable_shared_from_this<ClientWaits> {
public:
    /// `tick`: how often the channels are looked at; a limit is kept to within it.
    ClientWaits(boost::asio::any_io_executor executor, std::chrono::milliseconds tick);
    /// A tick short against the shortest of `limits` (an eighth), between 5 ms and 500 ms.
    static std::chrono::milliseconds tickFor(std::initializer_list<std::chrono::milliseconds> limits);

    /// Ends every idle read (a connection between requests) as draining, now and from now on.
    void drainIdle();
    /// Stops the timer for good (the loop is going); channels still registered keep working
    /// without limits until they end.
    void shutdown();

private:
    friend class ClientChannel;
    void add(ClientChannel* channel);
    void remove(ClientChannel* channel);
    void arm();
    void tick();

    boost::asio::any_io_executor executor_;
    std::chrono::milliseconds tick_;
    std::optional<boost::asio::steady_timer> timer_;
    bool ticking_ = false;
    bool draining_ = false;
    std::vector<ClientChannel*> channels_;
};

class ClientChannel {
public:
    using TLSStream = TLSSocketStream;
    using Clock = std::chrono::steady_clock;

    ClientChannel(boost::asio::ip::tcp::socket socket, std::string leftover,
                  std::shared_ptr<boost::asio::ssl::context> context, std::chrono::milliseconds writeStall,
                  std::shared_ptr<ClientWaits> waits);
    ~ClientChannel();
    ClientChannel(const ClientChannel&) = delete;
    ClientChannel& operator=(const ClientChannel&) = delete;

    struct Read {
        enum class Outcome { read, timedOut, draining } outcome = Outcome::read;
        boost::system::error_code error;
        std::size_t bytes = 0;
    };
    /// One read of decrypted bytes into `into`, ended as timed out when nothing came by
    /// `deadline`. An `idle` read (between requests) also ends as draining when a graceful
    /// stop begins: the connection has nothing in flight to finish.
    boost::asio::awaitable<Read> read(boost::asio::mutable_buffer into, Clock::time_point deadline, bool idle);

    TLSStream& stream() { return stream_; }
    boost::asio::ip::tcp::socket& socket() { return stream_.next_layer(); }

    /// Writes all of `bytes`; false when the write failed or the client acknowledged none of our
    /// bytes for the write-stall limit (the connection is then closed). Progress is what the
    /// client's TCP acknowledges, not the write's own completions: the kernel wakes a blocked
    /// writer only once half its send buffer is free, which a slow but steady reader may take
    /// longer than the limit to reach.
    boost::asio::awaitable<bool> write(std::string_view bytes);
    /// A buffer for gathering what goes out in one write, kept from answer to answer so that a
    /// usual answer is put together without allocating: taken empty, given back when done (one
    /// larger than `keptOutBufferBytes` is let go, so an idle connection holds little).
    std::string takeOutBuffer() { return std::move(outBuffer_); }
    void keepOutBuffer(std::string buffer) {
        buffer.clear();
        if (buffer.capacity() <= keptOutBufferBytes) outBuffer_ = std::move(buffer);
    }
    static constexpr std::size_t keptOutBufferBytes = 16 * 1024;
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
    friend class ClientWaits;
    /// The timer's look at this channel at `now`: ends a read past its deadline or a write the
    /// client acknowledged nothing of for the write-stall limit.
    void look(Clock::time_point now);
    /// Ends the read in flight, if it is an idle one, as draining.
    void drainIdle();
    /// Ends the waits in flight (not the connection): their operations complete as aborted.
    void cancelWaits();

    std::shared_ptr<boost::asio::ssl::context> context_;
    TLSStream stream_;
    std::chrono::milliseconds writeStall_;
    std::shared_ptr<ClientWaits> waits_;
    std::size_t waitSlot_ = 0;
    bool open_ = true;
    bool writeStalled_ = false;
    std::string localProcess_;
    std::string outBuffer_;

    // The read in flight, if any, and how the timer ended it.
    bool reading_ = false;
    bool readIdle_ = false;
    Read::Outcome readEnded_ = Read::Outcome::read;
    Clock::time_point readDeadline_;
    // The write in flight, if any: the client's acknowledged count when the timer last saw it
    // move, and when.
    bool writing_ = false;
    bool writeLooked_ = false;
    std::optional<std::uint64_t> acknowledged_;
    Clock::time_point writeProgress_;
};

/// One complete plain-text answer: Content-Type "text/plain; charset=utf-8", Content-Length,
/// and "Connection: close" when `keepAlive` is false. A failed write ends it quietly. `text` must
/// outlive the call (the callers pass literals).
boost::asio::awaitable<void> writePlainResponse(ClientChannel& channel, int status, std::string_view text, bool keepAlive);

} // namespace verdaquin
