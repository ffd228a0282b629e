#pragma once
// ControlSocket: the Unix-domain socket through which the verdaquin CLI sends control messages
// to a running `verdaquin run` (the Linux form of the app's message channel). One request per
// connection: the client writes the message and shuts down its write side; the server reads to
// end of file (at most 1 MiB, within the read deadline), hands the message to its message
// handler (a function of the host's, or a ProviderMessageHandler of its own) and writes
// back the answer, then closes. The socket file is mode 0600 and every peer's credentials are checked
// (SO_PEERCRED): only the same user or root are served, and the account the socket is opened to
// when there is one (a root daemon working for that account hands it the socket file).
//
// Threads: one I/O thread of its own serves the socket; a ProviderMessageHandler given directly
// runs on a small pool of its own, because some messages (a rules refresh) block until the
// engine has done the work; a message handler function answers on its own threads. start() and
// stop() are called from the thread that owns the object.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/thread_pool.hpp>
#include <sys/types.h>

#include "VerdaquinCore/Messaging/ProviderMessageHandler.hpp"

namespace verdaquin {

/// The control socket could not be set up; the text says why, for the person running it.
struct ControlSocketError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class ControlSocket {
public:
    struct Options {
        std::filesystem::path path;
        /// How long a client may take to send its whole message (and to take the answer).
        std::chrono::milliseconds readTimeout{std::chrono::seconds(10)};
        /// Larger messages get an error answer without being read to the end.
        std::size_t maxRequestBytes = 1024 * 1024;
        /// Messages handled at once; further ones wait their turn.
        std::size_t handlerThreads = 4;
        /// Connections open at once; further ones are closed unanswered.
        std::size_t maxConnections = 64;
        /// An account served besides this process's user and root: the socket file becomes
        /// its (still mode 0600), so no other unprivileged account can connect. Its directory
        /// must be one that only root may change.
        std::optional<uid_t> account;
        /// Called on the handler's thread after each message a ProviderMessageHandler answered,
        /// before the answer leaves (the host rewrites the client bundle when the root changed).
        std::function<void()> afterMessage;
    };

    /// "control.sock" in the state directory.
    static std::filesystem::path defaultPath(const std::filesystem::path& stateDirectory);
    /// The longest path a Unix socket address holds (bytes).
    static constexpr std::size_t maxPathLength = 107;

    /// Answers one message's bytes through the completion, from any thread; an absent answer
    /// closes the connection unanswered.
    using MessageHandler =
        std::function<void(std::string message, std::function<void(std::optional<std::string>)> completion)>;

    ControlSocket(Options options, MessageHandler handler);
    ControlSocket(Options options, ProviderMessageHandler handler);
    /// Stops if still running.
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    /// Creates the socket (replacing a stale one that nobody answers on) and starts serving.
    /// Throws ControlSocketError when the path is unusable or another process serves it.
    void start();
    /// Stops accepting, ends open connections (waiting for messages being handled), joins the
    /// threads and removes the socket file if it is still the one start() created. Idempotent.
    void stop();

    const std::filesystem::path& path() const { return options_.path; }

private:
    using Socket = boost::asio::local::stream_protocol::socket;
    struct Registration;

    static boost::asio::awaitable<void> acceptLoop(ControlSocket* self);
    static boost::asio::awaitable<void> serve(ControlSocket* self, Socket socket);
    struct AskHandler;

    Options options_;
    MessageHandler handler_;

    boost::asio::io_context io_{1};
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::unique_ptr<boost::asio::local::stream_protocol::acceptor> acceptor_;
    boost::asio::thread_pool pool_;
    std::thread thread_;
    bool started_ = false;
    dev_t socketDevice_ = 0;
    ino_t socketInode_ = 0;

    // Open connections; touched on the I/O thread only, except that stop() waits on `drained_`.
    std::vector<Socket*> connections_;
    bool stopping_ = false;
    std::mutex drainLock_;
    std::condition_variable drained_;
    bool drainedFlag_ = false;
};

} // namespace verdaquin
