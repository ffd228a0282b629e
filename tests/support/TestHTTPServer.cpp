#include "tests/support/TestHTTPServer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <openssl/ssl.h>

#include "VerdaquinCore/Support/Url.hpp"
#include "tests/support/Sha256.hpp"

namespace verdaquin::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

const std::string* findHeader(const HTTPHeaders& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (asciiEqualsIgnoringCase(n, name)) return &v;
    return nullptr;
}

bool statusHasNoBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// After the last answer on a connection: FIN, then read (and drop) what the client still sends
// until it closes, so that closing never resets a connection whose answer is still unread.
void lingeringClose(int fd) {
    ::shutdown(fd, SHUT_WR);
    char scratch[4096];
    for (int rounds = 0; rounds < 50; ++rounds) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
        if (n <= 0) return;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    if (const auto* v = findHeader(headers, name)) return *v;
    return std::nullopt;
}

std::size_t RecordedRequest::headerCount(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& h : headers)
        if (asciiEqualsIgnoringCase(h.first, name)) ++n;
    return n;
}

Response Response::text(int status, std::string body, HTTPHeaders headers) {
    Response r;
    r.status = status;
    r.headers = std::move(headers);
    if (!findHeader(r.headers, "Content-Type")) r.headers.emplace_back("Content-Type", "text/plain");
    r.body = std::move(body);
    return r;
}

Response Response::closeWithoutAnswer() {
    Response r;
    r.action = Action::closeWithoutAnswer;
    return r;
}

Response Response::stall() {
    Response r;
    r.action = Action::stall;
    return r;
}

// ---------------------------------------------------------------------------------------------

struct TestHTTPServer::Listener {
    asio::io_context io; // never run: only the blocking socket calls use it
    tcp::acceptor acceptor{io};
};

struct TestHTTPServer::Connection {
    std::uint64_t number = 0;
    std::thread thread;
    int fd = -1; // guarded by the server's mutex; -1 once closed
    std::atomic<bool> done{false};
    std::optional<tcp::socket> socket; // handed from the acceptor to the serving thread
};

struct ResponseWriter::Transport {
    TestHTTPServer& server;
    TestHTTPServer::Connection& connection;
    tcp::socket& socket;
    asio::ssl::stream<tcp::socket>* tls = nullptr;
    bool broken = false;

    bool write(std::string_view data) {
        if (broken || server.stopping()) return false;
        boost::system::error_code ec;
        if (tls)
            asio::write(*tls, asio::buffer(data.data(), data.size()), ec);
        else
            asio::write(socket, asio::buffer(data.data(), data.size()), ec);
        if (ec) broken = true;
        return !ec;
    }

    // Closes the socket under the server's lock, so that stop() never shuts down a descriptor
    // number that has been closed and reused meanwhile.
    void close(bool graceful) {
        // Only this connection's thread closes its socket, so fd stays ours until the locked
        // part below; stop() may shut it down meanwhile, which merely ends the lingering.
        if (connection.fd < 0) return;
        if (graceful && !broken && !server.stopping()) {
            if (tls) {
                // Send close_notify without waiting for the client's (a non-blocking socket
                // makes the second half of the shutdown return at once).
                boost::system::error_code ec;
                socket.non_blocking(true, ec);
                tls->shutdown(ec);
                socket.non_blocking(false, ec);
            }
            lingeringClose(connection.fd);
        }
        std::lock_guard lock(server.mutex_);
        boost::system::error_code ec;
        socket.close(ec);
        connection.fd = -1;
        broken = true;
    }
};

bool ResponseWriter::raw(std::string_view bytes) {
    if (aborted_) return false;
    if (!transport_.write(bytes)) return false;
    written_ += bytes.size();
    return true;
}

std::string ResponseWriter::formatHead(int status, const HTTPHeaders& headers,
                                       std::optional<std::uint64_t> contentLength) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " ";
    text += std::string(http::obsolete_reason(static_cast<http::status>(status)));
    text += "\r\n";
    const bool interim = status >= 100 && status < 200 && status != 101;
    const bool headRequest = request_.method == "HEAD";
    noBody_ = statusHasNoBody(status) || headRequest;
    chunked_ = false;
    remaining_.reset();
    const std::string* te = findHeader(headers, "Transfer-Encoding");
    const std::string* cl = findHeader(headers, "Content-Length");
    if (const auto* c = findHeader(headers, "Connection"); c && asciiEqualsIgnoringCase(*c, "close"))
        close_ = true;
    for (const auto& [n, v] : headers) text += n + ": " + v + "\r\n";
    if (te) {
        chunked_ = !noBody_ && te->find("chunked") != std::string::npos;
    } else if (cl) {
        if (!noBody_) remaining_ = std::strtoull(cl->c_str(), nullptr, 10);
    } else if (contentLength) {
        text += "Content-Length: " + std::to_string(*contentLength) + "\r\n";
        if (!noBody_) remaining_ = *contentLength;
    } else if (!noBody_) {
        text += "Transfer-Encoding: chunked\r\n";
        chunked_ = true;
    }
    if (close_ && !interim && !findHeader(headers, "Connection")) text += "Connection: close\r\n";
    text += "\r\n";
    // An interim head leaves room for the final one.
    headWritten_ = !interim;
    if (interim) noBody_ = false;
    return text;
}

bool ResponseWriter::head(int status, HTTPHeaders headers, std::optional<std::uint64_t> contentLength) {
    return raw(formatHead(status, headers, contentLength));
}

bool ResponseWriter::body(std::string_view data) {
    if (aborted_) return false;
    if (noBody_ || data.empty()) return true;
    if (!chunked_) {
        if (remaining_) *remaining_ -= std::min<std::uint64_t>(*remaining_, data.size());
        return raw(data);
    }
    char size[32];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string frame;
    frame.reserve(data.size() + static_cast<std::size_t>(n) + 2);
    frame.append(size, static_cast<std::size_t>(n)).append(data).append("\r\n");
    return raw(frame);
}

bool ResponseWriter::end() {
    if (!chunked_ || ended_) return !aborted_;
    ended_ = true;
    return raw("0\r\n\r\n");
}

bool ResponseWriter::respond(const Response& response) {
    if (response.delay.count() > 0 && !sleep(response.delay)) return false;
    switch (response.action) {
    case Response::Action::closeWithoutAnswer:
        abort();
        return false;
    case Response::Action::stall:
        stall();
        return false;
    case Response::Action::answer:
        break;
    }
    if (response.close) close_ = true;
    const bool framed = findHeader(response.headers, "Content-Length") ||
                        findHeader(response.headers, "Transfer-Encoding");
    std::optional<std::uint64_t> length;
    if (!framed) length = response.body.size();
    std::string text = formatHead(response.status, response.headers, length);
    if (!chunked_ && response.body.size() <= 64 * 1024) {
        // Small answers go out in one write: one TLS record, one segment.
        if (!noBody_) {
            text += response.body;
            if (remaining_) *remaining_ -= std::min<std::uint64_t>(*remaining_, response.body.size());
        }
        return raw(text);
    }
    if (!raw(text) || !body(response.body)) return false;
    return end();
}

bool ResponseWriter::sleep(std::chrono::milliseconds duration) {
    auto& server = transport_.server;
    std::unique_lock lock(server.mutex_);
    return !server.changed_.wait_for(lock, duration, [&] { return server.stopping(); });
}

void ResponseWriter::stall() {
    auto& server = transport_.server;
    std::unique_lock lock(server.mutex_);
    server.changed_.wait(lock, [&] { return server.stopping(); });
}

void ResponseWriter::abort() {
    aborted_ = true;
    transport_.close(false);
}

// ---------------------------------------------------------------------------------------------

TestHTTPServer::TestHTTPServer(Handler handler) : TestHTTPServer(nullptr, std::move(handler)) {}

TestHTTPServer::TestHTTPServer(StreamHandler handler) : TestHTTPServer(nullptr, std::move(handler)) {}

TestHTTPServer::TestHTTPServer(std::shared_ptr<asio::ssl::context> tls, Handler handler)
    : TestHTTPServer(std::move(tls), StreamHandler{}) {
    setHandler(std::move(handler));
}

TestHTTPServer::TestHTTPServer(std::shared_ptr<asio::ssl::context> tls, StreamHandler handler)
    : tls_(std::move(tls)), listener_(std::make_unique<Listener>()) {
    if (handler) setHandler(std::move(handler));
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    listener_->acceptor.open(endpoint.protocol());
    listener_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    listener_->acceptor.bind(endpoint);
    listener_->acceptor.listen(asio::socket_base::max_listen_connections);
    port_ = listener_->acceptor.local_endpoint().port();
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TestHTTPServer::~TestHTTPServer() { stop(); }

std::string TestHTTPServer::origin() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

ConnectTo TestHTTPServer::connectTo(std::string host, std::uint16_t hostPort) const {
    return ConnectTo{std::move(host), hostPort, "127.0.0.1", port_};
}

void TestHTTPServer::setHandler(Handler handler) {
    auto shared = std::make_shared<Handler>(std::move(handler));
    setHandler(StreamHandler([shared](const RecordedRequest& request, ResponseWriter& writer) {
        writer.respond((*shared)(request));
    }));
}

void TestHTTPServer::setHandler(StreamHandler handler) {
    auto shared = std::make_shared<const StreamHandler>(std::move(handler));
    std::lock_guard lock(mutex_);
    handler_ = std::move(shared);
}

std::shared_ptr<const TestHTTPServer::StreamHandler> TestHTTPServer::handler() const {
    std::lock_guard lock(mutex_);
    return handler_;
}

std::vector<RecordedRequest> TestHTTPServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t TestHTTPServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

std::size_t TestHTTPServer::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connectionCount_;
}

std::size_t TestHTTPServer::handshakeFailures() const {
    std::lock_guard lock(mutex_);
    return handshakeFailures_;
}

bool TestHTTPServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void TestHTTPServer::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_.exchange(true)) return;
    }
    changed_.notify_all();
    ::shutdown(listener_->acceptor.native_handle(), SHUT_RDWR); // wakes the blocking accept
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        for (auto& c : connections_)
            if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    changed_.notify_all();
    for (auto& c : connections_)
        if (c->thread.joinable()) c->thread.join();
    connections_.clear();
    boost::system::error_code ec;
    listener_->acceptor.close(ec);
}

void TestHTTPServer::acceptLoop() {
    for (;;) {
        tcp::socket socket(listener_->io);
        boost::system::error_code ec;
        listener_->acceptor.accept(socket, ec);
        if (stopping()) return;
        if (ec) {
            if (ec == asio::error::invalid_argument || ec == asio::error::bad_descriptor) return;
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        auto connection = std::make_shared<Connection>();
        std::lock_guard lock(mutex_);
        if (stopping()) return;
        // Reap finished connections so that long runs (benchmarks) do not pile up threads.
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->done.load()) {
                (*it)->thread.join();
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
        connection->number = ++connectionCount_;
        connection->fd = socket.native_handle();
        connection->socket.emplace(std::move(socket));
        connections_.push_back(connection);
        connection->thread = std::thread([this, connection] { serve(connection); });
    }
}

namespace {

// Beast's own request type groups repeated fields together; this parser keeps every field
// exactly where it arrived.
class RecordingParser final : public http::basic_parser<true> {
public:
    RecordingParser(RecordedRequest& out, bool hashOnly) : out_(out) {
        if (hashOnly) hash_ = std::make_unique<Sha256>();
    }
    void on_finish_impl(boost::beast::error_code&) override {
        if (hash_) out_.bodySHA256 = hash_->hex();
    }

private:
    void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target,
                         int version, boost::beast::error_code&) override {
        out_.method = std::string(method);
        out_.target = std::string(target);
        out_.version = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    }
    void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code& ec) override {
        ec = http::error::bad_version;
    }
    void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                       boost::beast::error_code&) override {
        out_.headers.emplace_back(std::string(name), std::string(value));
    }
    void on_header_impl(boost::beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::beast::error_code&) override {
        if (length && !hash_) out_.body.reserve(static_cast<std::size_t>(*length));
    }
    std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
        take(body);
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code&) override {
        take(body);
        return body.size();
    }
    void take(boost::beast::string_view body) {
        if (hash_) {
            hash_->update(std::string_view(body.data(), body.size()));
            out_.bodySize += body.size();
        } else {
            out_.body.append(body.data(), body.size());
        }
    }

    RecordedRequest& out_;
    std::unique_ptr<Sha256> hash_;
};

template <class Stream, class SendContinue>
bool readRequest(Stream& stream, boost::beast::flat_buffer& buffer, SendContinue sendContinue,
                 RecordedRequest& out, bool& keepAlive, bool hashBodiesOnly) {
    RecordingParser parser(out, hashBodiesOnly);
    parser.header_limit(1024 * 1024);
    parser.body_limit(1024ull * 1024 * 1024);
    boost::system::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) return false;
    if (auto expect = out.header("expect"); expect && asciiEqualsIgnoringCase(*expect, "100-continue")) {
        if (!sendContinue()) return false;
    }
    if (!parser.is_done()) {
        http::read(stream, buffer, parser, ec);
        if (ec) return false;
    }
    keepAlive = parser.keep_alive();
    return true;
}

} // namespace

void TestHTTPServer::serve(std::shared_ptr<Connection> connection) {
    tcp::socket socket = std::move(*connection->socket);
    connection->socket.reset();
    std::unique_ptr<asio::ssl::stream<tcp::socket>> tls;
    tcp::socket* plain = &socket;
    std::string serverName;
    if (tls_) {
        tls = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket), *tls_);
        plain = &tls->next_layer();
    }
    ResponseWriter::Transport transport{*this, *connection, *plain, tls.get()};
    try {
        if (tls) {
            boost::system::error_code ec;
            tls->handshake(asio::ssl::stream_base::server, ec);
            if (ec) {
                {
                    std::lock_guard lock(mutex_);
                    ++handshakeFailures_;
                }
                transport.close(false);
                connection->done = true;
                return;
            }
            if (const char* name = SSL_get_servername(tls->native_handle(), TLSEXT_NAMETYPE_host_name))
                serverName = name;
        }
        boost::beast::flat_buffer buffer;
        for (;;) {
            RecordedRequest request;
            bool keepAlive = true;
            auto sendContinue = [&transport] { return transport.write("HTTP/1.1 100 Continue\r\n\r\n"); };
            const bool hashOnly = hashBodiesOnly_.load();
            bool ok = tls ? readRequest(*tls, buffer, sendContinue, request, keepAlive, hashOnly)
                          : readRequest(*plain, buffer, sendContinue, request, keepAlive, hashOnly);
            if (!ok) break;
            request.connection = connection->number;
            request.serverName = serverName;
            if (keepRequests_.load()) {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            changed_.notify_all();
            ResponseWriter writer(transport, request);
            if (auto h = handler(); h && *h) (*h)(request, writer);
            if (writer.aborted_ || transport.broken || stopping()) break;
            if (writer.written_ == 0) break; // nothing answered: the handler meant to hang up
            if (writer.chunked_ && !writer.ended_ && !writer.end()) break;
            if (writer.remaining_ && *writer.remaining_ > 0) break; // body cut short: cannot reuse
            if (!keepAlive || writer.close_) {
                transport.close(true);
                break;
            }
        }
    } catch (...) {
    }
    transport.close(false);
    connection->done = true;
}

} // namespace verdaquin::test
