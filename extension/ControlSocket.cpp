#include "extension/ControlSocket.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "VerdaquinCore/HTTPClient/BackgroundTask.hpp"
#include "VerdaquinCore/Messaging/ProviderMessageCodec.hpp"
#include "VerdaquinCore/Support/AcceptLoop.hpp"
#include "VerdaquinCore/Support/Log.hpp"

namespace verdaquin {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Protocol = asio::local::stream_protocol;

static_assert(ControlSocket::maxPathLength == sizeof(sockaddr_un::sun_path) - 1);

namespace {

struct ReadOutcome {
    std::string bytes;
    bool tooLarge = false;
    bool failed = false;
};

// Reads to end of file. Stops as soon as more than `limit` bytes have arrived: the rest of an
// oversized message is never buffered.
asio::awaitable<ReadOutcome> readMessage(Protocol::socket* socket, std::size_t limit) {
    ReadOutcome outcome;
    char chunk[64 * 1024];
    for (;;) {
        auto [ec, n] = co_await socket->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        outcome.bytes.append(chunk, n);
        if (outcome.bytes.size() > limit) {
            outcome.tooLarge = true;
            co_return outcome;
        }
        if (ec == asio::error::eof) co_return outcome;
        if (ec) {
            outcome.failed = true;
            co_return outcome;
        }
    }
}

asio::awaitable<bool> writeAnswer(Protocol::socket* socket, std::string answer) {
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

asio::awaitable<void> expire(std::chrono::milliseconds after) {
    asio::steady_timer timer(co_await asio::this_coro::executor, after);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}


std::string errorAnswer(const char* text) {
    return ProviderMessageCodec::encode(ProviderResponse::error(text));
}

// The peer's user id, when the kernel tells it.
std::optional<uid_t> peerUser(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return std::nullopt;
    return credentials.uid;
}

std::string describeErrno(int error) { return std::strerror(error); }

// Whether some process accepts connections on the socket at `path` right now.
bool somebodyAnswers(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

} // namespace

// Keeps the connection in the open list while its coroutine lives; the last one out during a
// stop lets stop() go on.
struct ControlSocket::Registration {
    ControlSocket* self;
    Socket* socket;
    Registration(ControlSocket* s, Socket* sock) : self(s), socket(sock) { self->connections_.push_back(socket); }
    ~Registration() {
        auto& list = self->connections_;
        list.erase(std::remove(list.begin(), list.end(), socket), list.end());
        if (self->stopping_ && list.empty()) {
            std::lock_guard<std::mutex> guard(self->drainLock_);
            self->drainedFlag_ = true;
            self->drained_.notify_all();
        }
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
};

std::filesystem::path ControlSocket::defaultPath(const std::filesystem::path& stateDirectory) {
    return stateDirectory / "control.sock";
}

ControlSocket::ControlSocket(Options options, MessageHandler handler)
    : options_(std::move(options))
    , handler_(std::move(handler))
    , pool_(std::max<std::size_t>(options_.handlerThreads, 1)) {}

ControlSocket::ControlSocket(Options options, ProviderMessageHandler handler)
    : ControlSocket(std::move(options), MessageHandler()) {
    // Runs on the handler pool: the engine operation may block that thread for a while.
    handler_ = [this, handler = std::move(handler)](std::string message,
                                                     std::function<void(std::optional<std::string>)> completion) {
        asio::post(pool_, [this, &handler, message = std::move(message), completion = std::move(completion)] {
            std::string answer = handler.handle(message);
            if (options_.afterMessage) options_.afterMessage();
            completion(std::move(answer));
        });
    };
}

// Hands a message to the handler and resumes the awaiting coroutine on the socket's loop with
// the answer, whichever thread the handler answers on.
struct ControlSocket::AskHandler {
    ControlSocket* self;
    template <typename Handler>
    void operator()(Handler&& handler, std::string message) const {
        auto waiting = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
        auto loop = self->io_.get_executor();
        self->handler_(std::move(message), [waiting, loop](std::optional<std::string> answer) {
            asio::post(loop, [waiting, answer = std::move(answer)]() mutable { (*waiting)(std::move(answer)); });
        });
    }
};

ControlSocket::~ControlSocket() {
    stop();
    pool_.join();
}

void ControlSocket::start() {
    const auto& path = options_.path;
    if (path.empty()) throw ControlSocketError("the control socket needs a path");
    if (path.native().size() > maxPathLength)
        throw ControlSocketError("control socket path " + path.string() + " is too long (" +
                                 std::to_string(path.native().size()) + " bytes; at most " +
                                 std::to_string(maxPathLength) + "); pass a shorter --control-socket");

    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode))
            throw ControlSocketError(path.string() + " exists and is not a socket; not replacing it");
        if (somebodyAnswers(path))
            throw ControlSocketError("another verdaquin run already answers on " + path.string());
        // Left behind by a process that ended without cleaning up.
        ::unlink(path.c_str());
    }

    auto acceptor = std::make_unique<Protocol::acceptor>(io_);
    boost::system::error_code ec;
    acceptor->open(Protocol(), ec);
    if (!ec) acceptor->bind(Protocol::endpoint(path.string()), ec);
    if (ec) throw ControlSocketError("cannot create the control socket " + path.string() + ": " + ec.message());
    // Tightened (and handed to the account it is opened to) before listen(): until then nobody
    // can connect. lchown: whatever the path names now, no link is followed.
    struct stat created {};
    if (::chmod(path.c_str(), 0600) != 0 ||
        (options_.account && ::lchown(path.c_str(), *options_.account, static_cast<gid_t>(-1)) != 0) ||
        ::lstat(path.c_str(), &created) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        throw ControlSocketError("cannot secure the control socket " + path.string() + ": " + describeErrno(error));
    }
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        ::unlink(path.c_str());
        throw ControlSocketError("cannot listen on the control socket " + path.string() + ": " + ec.message());
    }
    socketDevice_ = created.st_dev;
    socketInode_ = created.st_ino;
    acceptor_ = std::move(acceptor);

    work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor());
    startBackgroundTask(io_.get_executor(), acceptLoop(this), "the control socket's accept loop", log::provider());
    thread_ = std::thread([this] { io_.run(); });
    started_ = true;
    log::provider().info("control socket listening on {}", path.string());
}

void ControlSocket::stop() {
    if (!started_) return;
    started_ = false;

    std::promise<void> closed;
    asio::post(io_, [this, &closed] {
        stopping_ = true;
        boost::system::error_code ignored;
        acceptor_->close(ignored);
        for (Socket* socket : connections_) socket->close(ignored);
        if (connections_.empty()) {
            std::lock_guard<std::mutex> guard(drainLock_);
            drainedFlag_ = true;
        }
        closed.set_value();
    });
    closed.get_future().wait();
    {
        // A connection whose message is being handled ends once the engine has answered.
        std::unique_lock<std::mutex> guard(drainLock_);
        drained_.wait(guard, [this] { return drainedFlag_; });
    }
    work_.reset();
    io_.stop();
    thread_.join();
    acceptor_.reset();

    // Only our own socket is removed: another process may have replaced it meanwhile.
    struct stat current {};
    if (::lstat(options_.path.c_str(), &current) == 0 && current.st_dev == socketDevice_ &&
        current.st_ino == socketInode_)
        ::unlink(options_.path.c_str());
}

asio::awaitable<void> ControlSocket::acceptLoop(ControlSocket* self) {
    co_await acceptConnections(
        *self->acceptor_, [self] { return self->io_.get_executor(); },
        [self](asio::local::stream_protocol::socket socket) {
            if (self->stopping_ || self->connections_.size() >= self->options_.maxConnections) {
                log::provider().debug("control connection closed unanswered: too many open");
                return; // the socket closes as it goes out of scope
            }
            startBackgroundTask(self->io_.get_executor(), serve(self, std::move(socket)), "a control connection",
                                log::provider());
        });
}

asio::awaitable<void> ControlSocket::serve(ControlSocket* self, Socket socket) {
    Registration registration(self, &socket);

    const auto peer = peerUser(socket.native_handle());
    const auto& account = self->options_.account;
    if (!peer || (*peer != ::geteuid() && *peer != 0 && (!account || *peer != *account))) {
        if (peer)
            log::provider().warn("control connection from uid {} refused", *peer);
        else
            log::provider().warn("control connection refused: peer credentials unavailable");
        co_return;
    }

    const auto timeout = self->options_.readTimeout;
    auto read = co_await (readMessage(&socket, self->options_.maxRequestBytes) || expire(timeout));

    std::string answer;
    if (read.index() == 1) {
        answer = errorAnswer("request timed out");
    } else {
        ReadOutcome outcome = std::move(std::get<0>(read));
        if (outcome.failed) co_return;
        if (outcome.tooLarge) {
            answer = errorAnswer("request too large");
        } else {
            auto handled = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<std::string>)>(
                AskHandler{self}, asio::use_awaitable, std::move(outcome.bytes));
            if (!handled) co_return;
            answer = std::move(*handled);
        }
    }

    // The answer is small and the client is waiting for it; the deadline only covers a client
    // that stopped reading.
    co_await (writeAnswer(&socket, std::move(answer)) || expire(timeout));
    boost::system::error_code ignored;
    socket.shutdown(Socket::shutdown_both, ignored);
    socket.close(ignored);
}

} // namespace verdaquin
