#include "tests/support/RawTLSOrigin.hpp"

#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

namespace verdaquin::test {

namespace asio = boost::asio;
using asio::ip::tcp;

struct RawTLSOrigin::State {
    std::shared_ptr<asio::ssl::context> tls;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<std::string>> connections; // bytes per connection, accept order
    std::list<std::shared_ptr<tcp::socket>> sockets;
    std::list<std::thread> threads;
    std::thread acceptThread;
    std::atomic<bool> stopping{false};

    // Answers each head it can frame; what cannot be framed is kept and the reading goes on
    // until the peer closes, so nothing the proxy sends is missed.
    void serve(std::shared_ptr<tcp::socket> socket, std::shared_ptr<std::string> record) {
        asio::ssl::stream<tcp::socket&> stream(*socket, *tls);
        boost::system::error_code ec;
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (ec) return;
        std::string pending;
        char buffer[16384];
        for (;;) {
            const std::size_t n = stream.read_some(asio::buffer(buffer), ec);
            if (ec) return;
            {
                std::lock_guard lock(mutex);
                record->append(buffer, n);
            }
            pending.append(buffer, n);
            for (;;) {
                const auto end = pending.find("\r\n\r\n");
                if (end == std::string::npos) break;
                std::size_t length = 0;
                std::string head = pending.substr(0, end);
                for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
                    length = std::stoul(head.substr(at + 17));
                if (pending.size() < end + 4 + length) break;
                pending.erase(0, end + 4 + length);
                static const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                asio::write(stream, asio::buffer(answer), ec);
                if (ec) return;
            }
        }
    }
};

RawTLSOrigin::RawTLSOrigin(std::shared_ptr<asio::ssl::context> tls) : state_(std::make_shared<State>()) {
    state_->tls = std::move(tls);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    state_->port = state_->acceptor.local_endpoint().port();
    state_->acceptThread = std::thread([s = state_.get()] {
        for (;;) {
            auto socket = std::make_shared<tcp::socket>(s->io);
            boost::system::error_code ec;
            s->acceptor.accept(*socket, ec);
            if (ec || s->stopping) return;
            auto record = std::make_shared<std::string>();
            std::lock_guard lock(s->mutex);
            s->connections.push_back(record);
            s->sockets.push_back(socket);
            s->threads.emplace_back([s, socket, record] { s->serve(socket, record); });
        }
    });
}

RawTLSOrigin::~RawTLSOrigin() { stop(); }

std::uint16_t RawTLSOrigin::port() const { return state_->port; }

ConnectTo RawTLSOrigin::connectTo(std::string host, std::uint16_t hostPort) const {
    return ConnectTo{std::move(host), hostPort, "127.0.0.1", state_->port};
}

std::string RawTLSOrigin::received() const {
    std::lock_guard lock(state_->mutex);
    std::string all;
    for (const auto& c : state_->connections) all += *c;
    return all;
}

void RawTLSOrigin::clear() {
    std::lock_guard lock(state_->mutex);
    for (auto& c : state_->connections) c->clear();
}

void RawTLSOrigin::stop() {
    if (state_->stopping.exchange(true)) return;
    boost::system::error_code ec;
    state_->acceptor.close(ec);
    // A connection to ourselves unblocks accept() on every platform.
    {
        tcp::socket poke(state_->io);
        poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), state_->port), ec);
    }
    if (state_->acceptThread.joinable()) state_->acceptThread.join();
    std::list<std::thread> threads;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& socket : state_->sockets) socket->shutdown(tcp::socket::shutdown_both, ec);
        threads.swap(state_->threads);
    }
    for (auto& t : threads) t.join();
}

} // namespace verdaquin::test
