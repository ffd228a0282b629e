#pragma once
// In-memory flows and small loopback TCP servers for the provider and relay tests.
//
//   auto flow = std::make_shared<MemoryTCPFlow>(FlowEndpoint{"127.0.0.1", "443"});
//   flow->push("bytes the client sends");         // answers the relay's next read
//   flow->end();                                   // the client ends its stream
//   EXPECT_TRUE(flow->waitFor([&] { return flow->written() == "answer"; }));
//
//   LoopbackServer server([](LoopbackServer::Connection& c) { c.write(c.readSome()); });
//   // server.port(); server.received(); server.connections()

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "extension/AppProxyFlow.hpp"

namespace verdaquin::test {

/// Completions of the memory flows run here, like a platform's callback threads.
inline boost::asio::thread_pool& flowThreads() {
    static boost::asio::thread_pool pool(2);
    return pool;
}

/// Waits until `condition` holds (checked whenever `changed` is notified, and every 10 ms).
template <typename Condition>
bool waitUntil(std::mutex& mutex, std::condition_variable& changed, Condition condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> guard(mutex);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (changed.wait_until(guard, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline)
            return condition();
    }
    return true;
}

class MemoryTCPFlow : public TCPFlow, public std::enable_shared_from_this<MemoryTCPFlow> {
public:
    explicit MemoryTCPFlow(std::optional<FlowEndpoint> endpoint, std::optional<std::string> hostname = std::nullopt)
        : endpoint_(std::move(endpoint))
        , hostname_(std::move(hostname)) {}

    /// Opening fails with this error.
    void failOpenWith(boost::system::error_code ec) { openError_ = ec; }
    /// Writes to the client fail from now on.
    void failWrites() {
        std::lock_guard<std::mutex> guard(mutex_);
        writesFail_ = true;
    }

    /// The client sends `bytes` (one read's block).
    void push(std::string bytes) {
        std::lock_guard<std::mutex> guard(mutex_);
        pending_.push_back(std::move(bytes));
        deliver();
    }
    /// The client ends its stream: the next read returns an empty block.
    void end() { push(std::string()); }

    std::string written() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return written_;
    }
    bool readClosed() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return readClosed_;
    }
    bool writeClosed() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return writeClosed_;
    }
    int opens() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return opens_;
    }
    /// Whether the relay is waiting for the client's next block.
    bool readWaiting() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return static_cast<bool>(reader_);
    }
    template <typename Condition>
    bool waitFor(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return waitUntil(waitMutex_, changed_, condition, timeout);
    }

    void open(Completion completion) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            ++opens_;
        }
        notify();
        boost::asio::post(flowThreads(), [ec = openError_, completion = std::move(completion)] { completion(ec); });
    }
    void closeRead() override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            readClosed_ = true;
        }
        notify();
    }
    void closeWrite() override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            writeClosed_ = true;
        }
        notify();
    }
    std::optional<std::string> remoteHostname() const override { return hostname_; }
    std::optional<FlowEndpoint> remoteEndpoint() const override { return endpoint_; }
    void readData(ReadCompletion completion) override {
        remember(weak_from_this());
        std::lock_guard<std::mutex> guard(mutex_);
        reader_ = std::move(completion);
        deliver();
    }

    /// Drops every read still waiting on a flow of this kind. A waiting read's completion holds
    /// the relay, which holds the flow: unlike a socket, which the system ends, an in-memory
    /// flow a test has stopped feeding would keep that cycle alive until the process ends.
    static void abandonWaitingReads() {
        std::vector<std::weak_ptr<MemoryTCPFlow>> flows;
        {
            std::lock_guard<std::mutex> guard(registryMutex());
            flows.swap(registry());
        }
        for (auto& weak : flows) {
            if (auto flow = weak.lock()) {
                ReadCompletion dropped;
                {
                    std::lock_guard<std::mutex> guard(flow->mutex_);
                    dropped = std::move(flow->reader_);
                    flow->reader_ = nullptr;
                }
            }
        }
    }
    void write(std::string data, Completion completion) override {
        boost::system::error_code ec;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (writesFail_ || writeClosed_)
                ec = boost::asio::error::broken_pipe;
            else
                written_ += data;
        }
        notify();
        boost::asio::post(flowThreads(), [completion = std::move(completion), ec] { completion(ec); });
    }

private:
    // Under mutex_.
    void deliver() {
        if (!reader_ || pending_.empty()) {
            notifyLater();
            return;
        }
        auto reader = std::move(reader_);
        reader_ = nullptr;
        std::string block = std::move(pending_.front());
        pending_.pop_front();
        boost::asio::post(flowThreads(), [reader = std::move(reader), block = std::move(block)]() mutable {
            reader(std::move(block), {});
        });
        notifyLater();
    }
    void notifyLater() {
        boost::asio::post(flowThreads(), [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->notify();
        });
    }
    void notify() {
        std::lock_guard<std::mutex> guard(waitMutex_);
        changed_.notify_all();
    }

    std::optional<FlowEndpoint> endpoint_;
    std::optional<std::string> hostname_;
    boost::system::error_code openError_;
    mutable std::mutex mutex_;
    std::deque<std::string> pending_;
    ReadCompletion reader_;

    static std::mutex& registryMutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::weak_ptr<MemoryTCPFlow>>& registry() {
        static std::vector<std::weak_ptr<MemoryTCPFlow>> flows;
        return flows;
    }
    static void remember(std::weak_ptr<MemoryTCPFlow> flow) {
        std::lock_guard<std::mutex> guard(registryMutex());
        registry().push_back(std::move(flow));
    }
    std::string written_;
    bool readClosed_ = false;
    bool writeClosed_ = false;
    bool writesFail_ = false;
    int opens_ = 0;
    std::mutex waitMutex_;
    std::condition_variable changed_;
};

class MemoryUDPFlow : public UDPFlow {
public:
    explicit MemoryUDPFlow(std::optional<std::string> hostname) : hostname_(std::move(hostname)) {}
    void open(Completion completion) override {
        opened_ = true;
        boost::asio::post(flowThreads(), [completion = std::move(completion)] { completion({}); });
    }
    void closeRead() override { readClosed_ = true; }
    void closeWrite() override { writeClosed_ = true; }
    std::optional<std::string> remoteHostname() const override { return hostname_; }

    bool opened() const { return opened_; }
    bool closedBothWays() const { return readClosed_ && writeClosed_; }

private:
    std::optional<std::string> hostname_;
    std::atomic<bool> opened_{false}, readClosed_{false}, writeClosed_{false};
};

/// A TCP server on 127.0.0.1 (system-chosen port) serving each connection on a thread of its
/// own with blocking I/O. Everything received is kept, per connection and in total.
class LoopbackServer {
public:
    class Connection {
    public:
        /// Some bytes (empty at the end of the stream or on error).
        std::string readSome() {
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return {};
            std::string data(buffer, static_cast<std::size_t>(n));
            server_.record(index_, data);
            return data;
        }
        /// Reads until `text` has arrived (false at the end of the stream first).
        bool readUntil(const std::string& text) {
            std::string seen;
            while (seen.find(text) == std::string::npos) {
                auto data = readSome();
                if (data.empty()) return false;
                seen += data;
            }
            return true;
        }
        /// Reads to the end of the stream.
        void drain() {
            while (!readSome().empty()) {
            }
        }
        bool write(const std::string& data) {
            return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
        }
        void close() { ::shutdown(fd_, SHUT_RDWR); }

    private:
        friend class LoopbackServer;
        Connection(LoopbackServer& server, int fd, std::size_t index) : server_(server), fd_(fd), index_(index) {}
        LoopbackServer& server_;
        int fd_;
        std::size_t index_;
    };
    using Handler = std::function<void(Connection&)>;

    /// The default handler records everything until the client ends.
    /// On `address` and `port` (0: the system picks one); see listening().
    explicit LoopbackServer(Handler handler = [](Connection& c) { c.drain(); }, const char* address4 = "127.0.0.1",
                            std::uint16_t wantedPort = 0)
        : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(wantedPort);
        ::inet_pton(AF_INET, address4, &address.sin_addr);
        listening_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(listener_, 64) == 0;
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~LoopbackServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        {
            std::lock_guard<std::mutex> guard(mutex_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : threads_) t.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    /// False when the address could not be bound (a port below 1024 without the privilege).
    bool listening() const { return listening_; }
    std::uint16_t port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }
    std::size_t connections() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return received_.size();
    }
    /// Bytes received on the `index`th connection (0-based), or on all of them in order.
    std::string received(std::optional<std::size_t> index = std::nullopt) const {
        std::lock_guard<std::mutex> guard(mutex_);
        if (index) return *index < received_.size() ? received_[*index] : std::string();
        std::string all;
        for (const auto& r : received_) all += r;
        return all;
    }
    template <typename Condition>
    bool waitFor(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return waitUntil(waitMutex_, changed_, condition, timeout);
    }

private:
    void acceptLoop() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_) return;
                continue;
            }
            std::size_t index;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                index = received_.size();
                received_.emplace_back();
                open_.push_back(fd);
            }
            notify();
            threads_.emplace_back([this, fd, index] {
                Connection connection(*this, fd, index);
                handler_(connection);
                {
                    std::lock_guard<std::mutex> guard(mutex_);
                    open_.remove(fd);
                }
                ::close(fd);
                notify();
            });
        }
    }
    void record(std::size_t index, const std::string& data) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            received_[index] += data;
        }
        notify();
    }
    void notify() {
        std::lock_guard<std::mutex> guard(waitMutex_);
        changed_.notify_all();
    }

    Handler handler_;
    int listener_ = -1;
    bool listening_ = false;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::list<std::thread> threads_;
    mutable std::mutex mutex_;
    std::deque<std::string> received_;
    std::list<int> open_;
    std::mutex waitMutex_;
    std::condition_variable changed_;
};

/// A loopback port nothing listens on.
inline std::uint16_t closedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// After the last test, reads the tests left waiting are dropped, so what they held is freed
// before the leak check at exit.
struct AbandonWaitingFlowReads : ::testing::Environment {
    void TearDown() override { MemoryTCPFlow::abandonWaitingReads(); }
};
inline const bool abandonWaitingFlowReadsAtEnd =
    (::testing::AddGlobalTestEnvironment(new AbandonWaitingFlowReads), true);

} // namespace verdaquin::test
