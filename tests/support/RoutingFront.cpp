#include "tests/support/RoutingFront.hpp"

#include <sys/socket.h>

#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "VerdaquinCore/Support/Url.hpp"

namespace verdaquin::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

namespace {

// Follows the answers going back on one HTTP connection, only to tell whether one is under way.
// Bodies are skipped, not kept.
class AnswerParser final : public http::basic_parser<false> {
public:
    AnswerParser() {
        eager(true);
        body_limit(boost::none);
    }

private:
    void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                         boost::beast::error_code& ec) override {
        ec = http::error::bad_version;
    }
    void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
    void on_field_impl(http::field, boost::beast::string_view, boost::beast::string_view,
                       boost::beast::error_code&) override {}
    void on_header_impl(boost::beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code&) override {
        return body.size();
    }
    void on_finish_impl(boost::beast::error_code&) override {}
};

class AnswerTracker {
public:
    void feed(const char* data, std::size_t size) {
        if (broken_) return;
        pending_.append(data, size);
        std::size_t used = 0;
        while (used < pending_.size()) {
            boost::beast::error_code ec;
            const std::size_t n = parser_->put(asio::buffer(pending_.data() + used, pending_.size() - used), ec);
            used += n;
            if (ec == http::error::need_more) break;
            if (ec) {
                broken_ = true; // not HTTP as expected: never call it between answers
                break;
            }
            if (parser_->is_done()) {
                parser_.emplace();
                continue;
            }
            if (n == 0) break;
        }
        pending_.erase(0, used);
    }
    /// Whether some bytes of an answer have gone by and its end has not.
    bool midAnswer() const { return broken_ || !pending_.empty() || parser_->got_some(); }

private:
    std::optional<AnswerParser> parser_{std::in_place};
    std::string pending_; // an unfinished head, kept until the rest arrives
    bool broken_ = false;
};

bool isWebSocketUpgrade(const std::string& head) {
    const std::string lower = asciiLowercase(head);
    std::size_t at = 0;
    while ((at = lower.find("\r\nupgrade:", at)) != std::string::npos) {
        const std::size_t end = lower.find("\r\n", at + 2);
        if (lower.substr(at, end - at).find("websocket") != std::string::npos) return true;
        at = end;
    }
    return false;
}

void closeSocket(tcp::socket& socket) {
    boost::system::error_code ignored;
    if (!socket.is_open()) return;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

} // namespace

struct RoutingFront::Impl : std::enable_shared_from_this<Impl> {
    enum class Side { unknown, http, webSocket };

    struct Link {
        explicit Link(tcp::socket engineSide) : engine(std::move(engineSide)), fake(engine.get_executor()) {}
        tcp::socket engine;
        tcp::socket fake;
        Side side = Side::unknown;
        bool doomed = false; // cut once the answer under way is through
        bool cut = false;
        AnswerTracker answers;
    };

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread;
    std::uint16_t httpPort = 0, webSocketPort = 0;
    tcp::socket reservation{io}; // bound to the port, never listening
    std::uint16_t port = 0;

    // On the front's thread only.
    std::shared_ptr<tcp::acceptor> acceptor;
    std::list<std::shared_ptr<Link>> links;
    bool refusing = false;
    bool stopped = false;

    mutable std::mutex mutex; // guards the counts
    Counts counts;

    void count(auto&& change) {
        std::lock_guard lock(mutex);
        change(counts);
    }

    void listen() {
        auto next = std::make_shared<tcp::acceptor>(io);
        const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
        next->open(endpoint.protocol());
        next->set_option(tcp::acceptor::reuse_address(true));
        next->set_option(ReusePort(true));
        next->bind(endpoint);
        next->listen(asio::socket_base::max_listen_connections);
        acceptor = next;
        asio::co_spawn(io, acceptLoop(shared_from_this(), next), asio::detached);
    }

    void cut(const std::shared_ptr<Link>& link) {
        if (link->cut) return;
        link->cut = true;
        link->doomed = false;
        closeSocket(link->engine);
        closeSocket(link->fake);
        count([&](Counts& c) {
            if (link->side == Side::http) ++c.httpCut;
            if (link->side == Side::webSocket) ++c.webSocketCut;
        });
    }

    void startRefusing() {
        if (refusing) return;
        refusing = true;
        count([](Counts& c) { ++c.refusals; });
        if (acceptor) {
            boost::system::error_code ignored;
            acceptor->close(ignored);
            acceptor.reset();
        }
        for (const auto& link : links) {
            if (link->side == Side::http && link->answers.midAnswer()) {
                link->doomed = true;
            } else {
                cut(link);
            }
        }
    }

    void stopRefusing() {
        if (!refusing || stopped) return;
        refusing = false;
        for (const auto& link : links) link->doomed = false;
        listen();
    }

    static asio::awaitable<void> acceptLoop(std::shared_ptr<Impl> self, std::shared_ptr<tcp::acceptor> acceptor) {
        for (;;) {
            auto accepting = acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
            auto [ec, socket] = co_await std::move(accepting);
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
            if (ec) continue;
            if (self->refusing || self->stopped || self->acceptor != acceptor) {
                // Accepted just before the listener closed: as good as refused.
                closeSocket(socket);
                co_return;
            }
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            auto link = std::make_shared<Link>(std::move(socket));
            self->links.push_back(link);
            auto serving = serve(self, link);
            asio::co_spawn(self->io, std::move(serving), asio::detached);
        }
    }

    static asio::awaitable<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<Link> link) {
        std::string head;
        auto buffer = asio::dynamic_buffer(head, 64 * 1024);
        auto reading = asio::async_read_until(link->engine, buffer, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
        auto [readError, headSize] = co_await std::move(reading);
        (void)headSize;
        if (!readError && !link->cut) {
            link->side = isWebSocketUpgrade(head) ? Side::webSocket : Side::http;
            self->count([&](Counts& c) {
                ++(link->side == Side::webSocket ? c.webSocketConnections : c.httpConnections);
            });
            const tcp::endpoint to(asio::ip::make_address_v4("127.0.0.1"),
                                   link->side == Side::webSocket ? self->webSocketPort : self->httpPort);
            auto connecting = link->fake.async_connect(to, asio::as_tuple(asio::use_awaitable));
            auto [connectError] = co_await std::move(connecting);
            if (!connectError && !link->cut) {
                boost::system::error_code ignored;
                link->fake.set_option(tcp::no_delay(true), ignored);
                auto writing = asio::async_write(link->fake, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
                auto [writeError, written] = co_await std::move(writing);
                (void)written;
                if (!writeError && !link->cut) {
                    auto both = pump(self, link, false) && pump(self, link, true);
                    co_await std::move(both);
                }
            }
        }
        closeSocket(link->engine);
        closeSocket(link->fake);
        self->links.remove(link);
    }

    // One direction; `back` is the fake's answers going to the engine. An end of stream is
    // passed on as a half-close; an error ends both directions.
    static asio::awaitable<void> pump(std::shared_ptr<Impl> self, std::shared_ptr<Link> link, bool back) {
        tcp::socket& from = back ? link->fake : link->engine;
        tcp::socket& to = back ? link->engine : link->fake;
        std::vector<char> chunk(64 * 1024);
        for (;;) {
            auto reading = from.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
            auto [readError, n] = co_await std::move(reading);
            if (link->cut) co_return;
            if (readError == asio::error::eof) {
                boost::system::error_code ignored;
                to.shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
            if (readError) {
                closeSocket(link->engine);
                closeSocket(link->fake);
                co_return;
            }
            if (back && link->side == Side::http) link->answers.feed(chunk.data(), n);
            auto writing = asio::async_write(to, asio::buffer(chunk.data(), n), asio::as_tuple(asio::use_awaitable));
            auto [writeError, written] = co_await std::move(writing);
            (void)written;
            if (link->cut) co_return;
            if (writeError) {
                closeSocket(link->engine);
                closeSocket(link->fake);
                co_return;
            }
            if (back && link->doomed && !link->answers.midAnswer()) {
                self->count([](Counts& c) { ++c.httpCutAfterAnswer; });
                self->cut(link);
                co_return;
            }
        }
    }

    // Runs `work` on the front's thread and waits for it.
    template <typename Work> void onThread(Work work) {
        std::promise<void> done;
        auto finished = done.get_future();
        asio::post(io, [&] {
            try {
                work();
                done.set_value();
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
        finished.get();
    }
};

RoutingFront::RoutingFront(std::uint16_t httpPort, std::uint16_t webSocketPort) : impl_(std::make_shared<Impl>()) {
    impl_->httpPort = httpPort;
    impl_->webSocketPort = webSocketPort;
    const tcp::endpoint any(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl_->reservation.open(any.protocol());
    impl_->reservation.set_option(tcp::socket::reuse_address(true));
    impl_->reservation.set_option(ReusePort(true));
    impl_->reservation.bind(any);
    impl_->port = impl_->reservation.local_endpoint().port();
    impl_->listen();
    impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

RoutingFront::~RoutingFront() { stop(); }

std::uint16_t RoutingFront::port() const { return impl_->port; }

std::string RoutingFront::base() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/"; }

void RoutingFront::refuse(bool on) {
    if (!impl_->thread.joinable()) throw std::logic_error("the routing front is stopped");
    impl_->onThread([impl = impl_.get(), on] {
        if (on) {
            impl->startRefusing();
        } else {
            impl->stopRefusing();
        }
    });
}

RoutingFront::Counts RoutingFront::counts() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->counts;
}

void RoutingFront::stop() {
    if (!impl_->thread.joinable()) return;
    impl_->onThread([impl = impl_.get()] {
        impl->stopped = true;
        if (impl->acceptor) {
            boost::system::error_code ignored;
            impl->acceptor->close(ignored);
            impl->acceptor.reset();
        }
        for (const auto& link : impl->links) {
            link->cut = true;
            closeSocket(link->engine);
            closeSocket(link->fake);
        }
    });
    impl_->work.reset();
    impl_->thread.join();
    boost::system::error_code ignored;
    impl_->reservation.close(ignored);
}

} // namespace verdaquin::test
