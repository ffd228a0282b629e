#include "VerdaquinCore/HTTPClient/HTTPSession.hpp"

#include <array>
#include <deque>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "VerdaquinCore/HTTPClient/ResponseParser.hpp"
#include "VerdaquinCore/HTTPClient/UpstreamFailure.hpp"
#include "VerdaquinCore/HTTPClient/UpstreamTLSContext.hpp"
#include "VerdaquinCore/Support/HappyEyeballs.hpp"
#include "VerdaquinCore/Support/TLSSocketStream.hpp"
#include "VerdaquinCore/Support/Text.hpp"
#include "VerdaquinCore/Support/Url.hpp"

namespace verdaquin {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadBufferBytes = 64 * 1024;
// A body up to this size goes out in the same write as the head: one TLS record, one send.
constexpr std::size_t kInlineBodyBytes = 64 * 1024;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
// How often the pool looks at its idle connections (see Session::sweep).
constexpr std::chrono::seconds kSweepPeriod{1};

// Where a request goes, from its URL.
struct Target {
    bool tls = true;
    /// Lower-case, IPv6 literals without brackets: for connecting, SNI and certificate checks.
    std::string host;
    std::uint16_t port = 443;
    /// The Host header: the authority as the URL wrote it, without a default port.
    std::string authority;
    /// The request target in origin form, exactly as the URL wrote it.
    std::string path;
};

// Read from a view of the text, not a parsed copy: every request comes through here.
std::optional<Target> targetOf(const std::string& text) {
    const auto url = boost::urls::parse_absolute_uri(text);
    if (!url || !url->has_authority() || (url->scheme() != "https" && url->scheme() != "http") ||
        url->encoded_host().empty())
        return std::nullopt;
    Target t;
    t.tls = url->scheme() == "https";
    if (url->host_type() == boost::urls::host_type::ipv6)
        t.host = std::string(url->host_address());
    else if (url->encoded_host().find('%') != std::string_view::npos)
        t.host = lowercasedHost(*url); // decoded first
    else
        t.host = asciiLowercase(url->encoded_host());
    t.port = url->has_port() ? url->port_number() : (t.tls ? 443 : 80);
    t.authority = std::string(url->encoded_host_and_port());
    if (url->has_port() && t.port == (t.tls ? 443 : 80)) t.authority = std::string(url->encoded_host());
    t.path = std::string(url->encoded_target());
    if (t.path.empty()) t.path = "/";
    return t;
}

// The methods a server must treat as safe to repeat (RFC 9110, 9.2.2): only these are sent
// again after a reused connection failed once the request was on its way.
bool idempotent(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
           method == "DELETE";
}

// The request head: the request line, Host, the caller's headers in order (framing headers and
// lines that would split the head left out), and the body's length when there is one.
void writeHead(std::string& out, const HTTPRequest& request, const Target& target, bool withBody) {
    out.clear();
    out += request.method;
    out += ' ';
    out += target.path;
    out += " HTTP/1.1\r\nHost: ";
    const auto host = headerValue(request.headers, "host");
    out += host && host->find_first_of("\r\n") == std::string::npos ? *host : target.authority;
    out += "\r\n";
    for (const auto& [name, value] : request.headers) {
        if (asciiEqualsIgnoringCase(name, "host") || asciiEqualsIgnoringCase(name, "content-length") ||
            asciiEqualsIgnoringCase(name, "transfer-encoding") || asciiEqualsIgnoringCase(name, "expect"))
            continue;
        if (!isToken(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) continue;
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    if (withBody) {
        out += "Content-Length: ";
        out += std::to_string(request.body->size());
        out += "\r\n";
    }
    out += "\r\n";
}

// The connections open to one server (serving or idle), at most maxConnectionsPerHost; requests
// beyond that wait their turn, woken one at a time as a connection frees up.
struct HostConnections {
    std::size_t open = 0;
    std::deque<std::shared_ptr<asio::steady_timer>> waiting;
    void wakeOne() {
        if (waiting.empty()) return;
        waiting.front()->cancel();
        waiting.pop_front();
    }
};

// Held by a connection for as long as it is open: gives its place back to its server's count.
class ConnectionSlot {
public:
    explicit ConnectionSlot(std::shared_ptr<HostConnections> host) : host_(std::move(host)) { ++host_->open; }
    ~ConnectionSlot() {
        --host_->open;
        host_->wakeOne();
    }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

private:
    std::shared_ptr<HostConnections> host_;
};

// ---------------------------------------------------------------------------------------------
// One upstream connection

// One HTTP/1.1 connection to a server: the socket, TLS over it for https, and the read buffer and
// response reader it keeps from request to request. Serves one request at a time; between
// requests it waits in its session's pool. Belongs to the session's loop.
//
// No wait on the network goes unlimited: while a request is under way, a watchdog timer armed
// once per idle period (not per read) closes the connection when no byte moved for the request's
// idle limit; the request then fails with "no data from HOST". Time spent waiting for the caller
// to take the body does not count.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, std::unique_ptr<TLSSocketStream> tls)
        : plain_(std::move(socket)), tls_(std::move(tls)), watchdog_(tls_ ? tls_->get_executor() : plain_.get_executor()) {
        buffer_.resize(kReadBufferBytes);
    }

    tcp::socket& socket() { return tls_ ? tls_->next_layer() : plain_; }
    SSL* ssl() { return tls_ ? tls_->native_handle() : nullptr; }
    bool open() { return socket().is_open(); }
    void close() {
        error_code ignored;
        socket().close(ignored);
    }

    void beginRequest(std::chrono::milliseconds idle) {
        idleLimit_ = idle;
        timedOut_ = false;
        inRequest_ = true;
        lastActivity_ = Clock::now();
        armWatchdog();
    }
    void endRequest() { inRequest_ = false; }
    bool timedOut() const { return timedOut_; }

    /// Writes `first` then `second` (either may be empty).
    asio::awaitable<std::pair<error_code, std::size_t>> write(std::string_view first, std::string_view second);
    /// Reads more into the buffer.
    asio::awaitable<error_code> fill();

    std::string_view buffered() const { return std::string_view(buffer_).substr(begin_, end_ - begin_); }
    void consume(std::size_t n) {
        begin_ += n;
        if (begin_ == end_) begin_ = end_ = 0;
    }

    ResponseParser parser;
    /// Scratch for the request head, kept to avoid an allocation per request.
    std::string head;
    /// When it went back to the pool.
    Clock::time_point idleSince;
    /// Its place among the connections to its server.
    std::unique_ptr<ConnectionSlot> slot;
    /// The pool waits for it to become readable (the server closing it).
    bool watched = false;
    /// Its place among the session's busy connections, while it serves a request.
    static constexpr std::size_t kNotBusy = static_cast<std::size_t>(-1);
    std::size_t busySlot = kNotBusy;

private:
    void armWatchdog();
    void onWatchdog();

    tcp::socket plain_;
    std::unique_ptr<TLSSocketStream> tls_;
    std::string buffer_;
    std::size_t begin_ = 0, end_ = 0;

    asio::steady_timer watchdog_;
    bool watchdogArmed_ = false;
    std::uint64_t watchdogGeneration_ = 0;
    std::chrono::milliseconds idleLimit_{0};
    Clock::time_point lastActivity_;
    bool inRequest_ = false;
    bool ioPending_ = false;
    bool timedOut_ = false;
};

asio::awaitable<std::pair<error_code, std::size_t>> Connection::write(std::string_view first, std::string_view second) {
    ioPending_ = true;
    std::pair<error_code, std::size_t> result;
    if (tls_) {
        result = co_await tls_->write(asio::buffer(first));
        if (!result.first && !second.empty()) {
            auto [ec, n] = co_await tls_->write(asio::buffer(second));
            result = {ec, result.second + n};
        }
    } else {
        const std::array buffers{asio::buffer(first), asio::buffer(second)};
        auto [ec, n] = co_await asio::async_write(plain_, buffers, tuple);
        result = {ec, n};
    }
    ioPending_ = false;
    lastActivity_ = Clock::now();
    co_return result;
}

asio::awaitable<error_code> Connection::fill() {
    if (begin_ > 0 && end_ == buffer_.size()) {
        buffer_.erase(0, begin_);
        buffer_.resize(kReadBufferBytes);
        end_ -= begin_;
        begin_ = 0;
    }
    ioPending_ = true;
    const auto into = asio::buffer(buffer_.data() + end_, buffer_.size() - end_);
    auto [ec, n] = tls_ ? co_await tls_->read(into) : co_await plain_.async_read_some(into, tuple);
    ioPending_ = false;
    lastActivity_ = Clock::now();
    end_ += n;
    co_return ec;
}

void Connection::armWatchdog() {
    if (idleLimit_.count() <= 0) return;
    const auto deadline = lastActivity_ + idleLimit_;
    if (watchdogArmed_ && watchdog_.expiry() <= deadline) return; // it will look again then
    watchdogArmed_ = true;
    const auto generation = ++watchdogGeneration_;
    watchdog_.expires_at(deadline);
    watchdog_.async_wait([weak = weak_from_this(), generation](error_code ec) {
        auto self = weak.lock();
        if (!self || ec || generation != self->watchdogGeneration_) return;
        self->onWatchdog();
    });
}

void Connection::onWatchdog() {
    watchdogArmed_ = false;
    if (!inRequest_) return;
    const auto now = Clock::now();
    if (!ioPending_) lastActivity_ = now; // waiting for the caller, not for the server
    if (now - lastActivity_ >= idleLimit_) {
        timedOut_ = true;
        close(); // ends the pending read or write
        return;
    }
    armWatchdog();
}

// ---------------------------------------------------------------------------------------------
// The session

struct PoolKey {
    bool tls;
    std::string host;
    std::uint16_t port;
    bool operator==(const PoolKey&) const = default;
};

struct PoolKeyHash {
    std::size_t operator()(const PoolKey& k) const { return std::hash<std::string>()(k.host) ^ (k.port * 2u + k.tls); }
};

class Session final : public HTTPSession {
public:
    Session(asio::any_io_executor loop, HTTPSessionConfiguration configuration);
    ~Session() override;

    const HTTPSessionConfiguration& configuration() const override { return configuration_; }
    asio::any_io_executor executor() const override { return loop_; }
    asio::awaitable<HTTPResponse> send(HTTPRequest request) override;
    asio::awaitable<std::unique_ptr<HTTPStream>> stream(HTTPRequest request) override;
    void shutdown() override;

    bool isShutDown() const { return shutDown_; }
    /// A kept-alive connection to `key` that is still fit for a request, if the pool has one.
    std::shared_ptr<Connection> takeIdle(const PoolKey& key);
    /// Puts a connection whose last answer ended cleanly back for the next request to `key`.
    void keep(const PoolKey& key, std::shared_ptr<Connection> connection);
    // Busy connections are kept in a vector, each knowing its place, so that a request adds and
    // removes one without an allocation.
    void track(const std::shared_ptr<Connection>& connection) {
        if (connection->busySlot != Connection::kNotBusy) return;
        connection->busySlot = busy_.size();
        busy_.push_back(connection.get());
    }
    void untrack(Connection* connection) {
        if (connection->busySlot == Connection::kNotBusy) return;
        Connection* last = busy_.back();
        busy_[connection->busySlot] = last;
        last->busySlot = connection->busySlot;
        busy_.pop_back();
        connection->busySlot = Connection::kNotBusy;
    }
    ssl::context& tls() { return *tls_; }
    /// The TLS session to resume with `host`, and the place to keep a new one.
    SSL_SESSION*& resumption(const std::string& host) { return resumptions_[host]; }
    std::pair<std::string, std::uint16_t> dialAddress(const std::string& host, std::uint16_t port) const;
    std::shared_ptr<HostConnections> hostConnections(const PoolKey& key) {
        auto& slot = hosts_[key];
        if (!slot) slot = std::make_shared<HostConnections>();
        return slot;
    }

private:
    void dropIdle(Connection* connection);
    void armSweep();
    void sweep();

    asio::any_io_executor loop_;
    HTTPSessionConfiguration configuration_;
    std::shared_ptr<ssl::context> tls_;
    std::unordered_map<PoolKey, std::deque<std::shared_ptr<Connection>>, PoolKeyHash> idle_;
    std::size_t idleCount_ = 0;
    // Connections serving a request, closed by shutdown() so that their requests end.
    std::vector<Connection*> busy_;
    std::unordered_map<std::string, SSL_SESSION*> resumptions_;
    std::unordered_map<PoolKey, std::shared_ptr<HostConnections>, PoolKeyHash> hosts_;
    asio::steady_timer sweep_;
    bool sweepArmed_ = false;
    bool shutDown_ = false;
};

Session::Session(asio::any_io_executor loop, HTTPSessionConfiguration configuration)
    : loop_(std::move(loop))
    , configuration_(std::move(configuration))
    , tls_(sharedUpstreamTLSContext(configuration_.extraCAFiles))
    , sweep_(loop_) {}

Session::~Session() {
    shutdown();
}

void Session::shutdown() {
    shutDown_ = true;
    sweep_.cancel();
    for (auto& [key, list] : idle_)
        for (auto& c : list) c->close();
    idle_.clear();
    idleCount_ = 0;
    for (Connection* c : busy_) {
        c->busySlot = Connection::kNotBusy;
        c->close();
    }
    busy_.clear();
    for (auto& [key, host] : hosts_)
        while (!host->waiting.empty()) host->wakeOne();
    for (auto& [host, session] : resumptions_)
        if (session) SSL_SESSION_free(session);
    resumptions_.clear();
}

std::pair<std::string, std::uint16_t> Session::dialAddress(const std::string& host, std::uint16_t port) const {
    return ConnectTo::target(configuration_.connectTo, host, port);
}

std::shared_ptr<Connection> Session::takeIdle(const PoolKey& key) {
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    const auto now = Clock::now();
    while (!list.empty()) {
        auto c = std::move(list.back()); // the most recently used is the likeliest to be alive
        list.pop_back();
        --idleCount_;
        if (c->open() && now - c->idleSince < configuration_.keepAliveLimit) {
            if (c->watched) {
                error_code ignored;
                c->socket().cancel(ignored); // ends the pool's watch on it
                c->watched = false;
            }
            return c;
        }
        c->close();
    }
    return nullptr;
}

void Session::keep(const PoolKey& key, std::shared_ptr<Connection> connection) {
    if (shutDown_ || !connection->open() || configuration_.maxIdleConnections <= 0) {
        connection->close();
        return;
    }
    auto& list = idle_[key];
    if (list.size() >= static_cast<std::size_t>(std::max(1L, configuration_.maxConnectionsPerHost)) ||
        idleCount_ >= static_cast<std::size_t>(configuration_.maxIdleConnections)) {
        if (list.empty()) {
            connection->close();
            return;
        }
        list.front()->close();
        list.pop_front();
        --idleCount_;
    }
    connection->idleSince = Clock::now();
    list.push_back(std::move(connection));
    ++idleCount_;
    hostConnections(key)->wakeOne();
    armSweep();
}

// Anything the server sends to an idle connection (its close, most often) makes it unfit: the
// pool watches its idle connections so that one the server closed leaves before a request meets
// it. Watching costs a system call each time, so a connection is watched only once it has been
// idle for a sweep period: under load connections go back and forth without it, and a server
// does not close a connection it has just answered on without saying so.
void Session::armSweep() {
    if (sweepArmed_ || idleCount_ == 0 || shutDown_) return;
    sweepArmed_ = true;
    sweep_.expires_after(kSweepPeriod);
    sweep_.async_wait([weak = std::weak_ptr<HTTPSession>(weak_from_this())](error_code ec) {
        if (ec) return;
        if (auto self = std::static_pointer_cast<Session>(weak.lock())) self->sweep();
    });
}

void Session::sweep() {
    sweepArmed_ = false;
    const auto now = Clock::now();
    for (auto& [key, list] : idle_) {
        for (auto it = list.begin(); it != list.end();) {
            Connection& c = **it;
            if (!c.open() || now - c.idleSince >= configuration_.keepAliveLimit) {
                c.close();
                it = list.erase(it);
                --idleCount_;
                continue;
            }
            if (!c.watched) {
                c.watched = true;
                Connection* raw = &c;
                c.socket().async_wait(tcp::socket::wait_read,
                                      [weak = std::weak_ptr<HTTPSession>(weak_from_this()), raw](error_code ec) {
                                          if (ec == asio::error::operation_aborted) return;
                                          if (auto self = std::static_pointer_cast<Session>(weak.lock())) self->dropIdle(raw);
                                      });
            }
            ++it;
        }
    }
    armSweep();
}

void Session::dropIdle(Connection* connection) {
    for (auto& [key, list] : idle_) {
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->get() != connection) continue;
            (*it)->close();
            list.erase(it);
            --idleCount_;
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Opening a connection

asio::awaitable<std::vector<tcp::endpoint>> resolve(std::string host, std::uint16_t port, std::chrono::milliseconds limit) {
    error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};
    tcp::resolver resolver(co_await asio::this_coro::executor);
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (resolver.async_resolve(host, std::to_string(port), tuple) || timer.async_wait(tuple));
    if (outcome.index() == 1) throw upstreamFailure::unconnected(host, port, asio::error::timed_out, limit);
    auto [error, results] = std::get<0>(outcome);
    if (error) throw upstreamFailure::unresolved(host, error);
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    co_return endpoints;
}

asio::awaitable<void> handshake(std::shared_ptr<Session> session, TLSSocketStream& stream, const Target& target,
                                std::chrono::milliseconds limit) {
    SSL* ssl = stream.native_handle();
    error_code ec;
    const bool literal = !asio::ip::make_address(target.host, ec).is_unspecified() && !ec;
    if (literal) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, target.host.c_str());
        SSL_set1_host(ssl, target.host.c_str());
    }
    if (SSL_SESSION* resumed = session->resumption(target.host)) SSL_set_session(ssl, resumed);
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (stream.async_handshake(ssl::stream_base::client, tuple) || timer.async_wait(tuple));
    if (outcome.index() == 1) throw upstreamFailure::unconnected(target.host, target.port, asio::error::timed_out, limit);
    if (auto [error] = std::get<0>(outcome); error) throw upstreamFailure::handshake(target.host, ssl, error);
}

// A new connection to the target (or where the connect-to overrides send it), TCP and TLS done
// within the connect limit. Throws URLError.
asio::awaitable<std::shared_ptr<Connection>> openConnection(std::shared_ptr<Session> session, Target target,
                                                            std::chrono::milliseconds idle) {
    // The connect limit stays short even when the idle limit is long: an unreachable server is
    // reported (and failed open from) in seconds.
    auto limit = session->configuration().connectTimeout;
    if (idle.count() > 0 && idle < limit) limit = idle;
    const auto started = Clock::now();
    const auto [dialHost, dialPort] = session->dialAddress(target.host, target.port);
    auto endpoints = co_await resolve(dialHost, dialPort, limit);
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    auto raced = co_await connectRacing(std::move(endpoints), std::max(limit - spent, std::chrono::milliseconds(1)));
    if (raced.error) throw upstreamFailure::unconnected(target.host, target.port, raced.error, limit);
    error_code ignored;
    raced.socket.set_option(asio::socket_base::keep_alive(true), ignored);
    if (!target.tls) co_return std::make_shared<Connection>(std::move(raced.socket), nullptr);
    auto stream = std::make_unique<TLSSocketStream>(std::move(raced.socket), session->tls());
    const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    co_await handshake(session, *stream, target, std::max(left, std::chrono::milliseconds(1)));
    co_return std::make_shared<Connection>(tcp::socket(stream->get_executor()), std::move(stream));
}

// ---------------------------------------------------------------------------------------------
// One request

// The request's state once its head is in: the connection it holds until the answer ends, and
// the body bytes read but not yet taken.
struct Exchange {
    std::weak_ptr<HTTPSession> session;
    std::shared_ptr<Connection> connection;
    PoolKey key; // its host names the server in failures
    std::chrono::milliseconds idle{0};
    HTTPResponseHead head;
    std::string pending;
    bool complete = false;
    /// A failure met while the body was read ahead, thrown once what came before it is taken.
    std::exception_ptr failed;

    ~Exchange() { release(false); }

    // Lets go of the connection: back to the pool when the answer ended cleanly, else closed.
    void release(bool reusable) {
        if (!connection) return;
        connection->endRequest();
        auto s = std::static_pointer_cast<Session>(session.lock());
        if (s) s->untrack(connection.get());
        if (reusable && s && connection->parser.keepAlive() && connection->buffered().empty() && !connection->timedOut())
            s->keep(key, std::move(connection));
        else
            connection->close();
        connection.reset();
    }

    // What a failed read or write means, once the connection is given up.
    URLError failure(const error_code& ec) {
        auto s = std::static_pointer_cast<Session>(session.lock());
        const bool timedOut = connection && connection->timedOut();
        release(false);
        if (timedOut) return upstreamFailure::idle(key.host, idle);
        if (ec == asio::error::operation_aborted || !s || s->isShutDown())
            return URLError(URLError::cancelled, "cancelled", "cancelled");
        return upstreamFailure::lost(key.host, ec);
    }

    // Feeds what the connection holds to the reader: the body into `pending`, up to the end of
    // the answer. Throws URLError for an answer the reader refuses.
    void drain() {
        auto& c = *connection;
        while (!c.buffered().empty() && !complete) {
            const auto result = c.parser.feed(c.buffered(), pending);
            c.consume(result.consumed);
            if (result.event == ResponseParser::Event::error) throwRefused();
            if (result.event == ResponseParser::Event::complete) complete = true;
        }
        if (!complete && c.buffered().empty()) {
            // llhttp may end a message without more input (a zero-length body).
            const auto result = c.parser.feed({}, pending);
            if (result.event == ResponseParser::Event::complete) complete = true;
            if (result.event == ResponseParser::Event::error) throwRefused();
        }
        if (complete) release(true);
    }

    [[noreturn]] void throwRefused() {
        const std::string why = connection->parser.error();
        release(false);
        throw upstreamFailure::badAnswer(key.host, why);
    }

    // The connection closed: the end of an answer read to the end of the connection, or a cut.
    void closedByServer(const error_code& ec) {
        const auto result = connection->parser.finish();
        if (result.event == ResponseParser::Event::complete) {
            complete = true;
            release(false);
            return;
        }
        throw failure(ec);
    }
};

} // namespace

namespace {

// Moves `piece` to the end of `into` and leaves it empty: an empty `into` takes the piece's
// buffer (and gives its own), so nothing is copied.
void appendTaking(std::string& into, std::string& piece) {
    if (into.empty())
        std::swap(into, piece);
    else
        into += piece;
    piece.clear();
}

} // namespace

asio::awaitable<bool> HTTPStream::appendNext(std::string& into) {
    std::optional<std::string> chunk = co_await next();
    if (!chunk) co_return false;
    appendTaking(into, *chunk);
    co_return true;
}

namespace {

class Stream final : public HTTPStream {
public:
    explicit Stream(std::unique_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
    const HTTPResponseHead& head() const override { return exchange_->head; }
    asio::awaitable<std::optional<std::string>> next() override;
    asio::awaitable<bool> appendNext(std::string& into) override;
    std::size_t bufferedBytes() const override {
        return exchange_->pending.size() + (exchange_->connection ? exchange_->connection->buffered().size() : 0);
    }
    bool ready() const override { return !exchange_->pending.empty() || exchange_->complete || exchange_->failed; }

private:
    // Whether body bytes are pending (true) or the body has ended (false), reading on when
    // neither is known yet; throws a failure once what came before it was taken. Called only
    // when nothing is pending: a usual answer's body is already here, and takes no wait.
    asio::awaitable<bool> awaitPending();

    std::unique_ptr<Exchange> exchange_;
};

asio::awaitable<bool> Stream::awaitPending() {
    Exchange& e = *exchange_;
    if (e.failed && e.pending.empty()) std::rethrow_exception(std::exchange(e.failed, nullptr));
    while (e.pending.empty() && !e.complete && !e.failed) {
        if (!e.connection) throw URLError(URLError::cancelled, "stream ended", "cancelled");
        const error_code ec = co_await e.connection->fill();
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
            e.closedByServer(ec);
            break;
        }
        if (ec) throw e.failure(ec);
        e.drain();
    }
    if (e.pending.empty() && e.failed) std::rethrow_exception(std::exchange(e.failed, nullptr));
    co_return !e.pending.empty();
}

// The waits' results are named before they are tested: g++ 12 miscompiled `if (!co_await ...)`
// here (the coroutine crashed when resumed).
asio::awaitable<std::optional<std::string>> Stream::next() {
    bool more = !exchange_->pending.empty();
    if (!more) more = co_await awaitPending();
    if (!more) co_return std::nullopt;
    co_return std::exchange(exchange_->pending, std::string());
}

asio::awaitable<bool> Stream::appendNext(std::string& into) {
    bool more = !exchange_->pending.empty();
    if (!more) more = co_await awaitPending();
    if (!more) co_return false;
    appendTaking(into, exchange_->pending);
    co_return true;
}

// Sends the request: the head (with a small body in the same write), then the rest of the body,
// from memory or from its spool file. The bytes written tell whether anything went out.
asio::awaitable<std::pair<error_code, std::size_t>> sendRequest(Connection& c, const HTTPRequest& request,
                                                                const Target& target) {
    const bool withBody = request.method != "HEAD" && request.body && !request.body->empty();
    writeHead(c.head, request, target, withBody);
    if (!withBody) co_return co_await c.write(c.head, {});
    const RequestBody& body = *request.body;
    if (const auto bytes = body.memory()) {
        if (bytes->size() > kInlineBodyBytes) co_return co_await c.write(c.head, *bytes);
        c.head += *bytes;
        co_return co_await c.write(c.head, {});
    }
    auto [ec, sent] = co_await c.write(c.head, {});
    std::string piece(kInlineBodyBytes, '\0');
    for (std::uint64_t offset = 0; !ec && offset < body.size();) {
        const std::size_t n = body.read(offset, piece.data(), piece.size()); // throws std::system_error
        if (n == 0) break;
        auto [error, written] = co_await c.write(std::string_view(piece.data(), n), {});
        ec = error;
        sent += written;
        offset += written;
    }
    co_return std::pair{ec, sent};
}

// Keeps the TLS session of a fresh connection for the next connection to the same host.
void keepResumption(Session& session, Connection& c, const std::string& host) {
    SSL_SESSION*& slot = session.resumption(host);
    if (slot || !c.ssl()) return;
    SSL_SESSION* fresh = SSL_get1_session(c.ssl());
    if (fresh && SSL_SESSION_is_resumable(fresh))
        slot = fresh;
    else if (fresh)
        SSL_SESSION_free(fresh);
}

enum class HeadOutcome { head, retry };

// Reads up to the final head. `retry` when a reused connection closed before a byte of the
// answer came and the request may go again: the server cannot have processed it (its method is
// one it must treat as safe to repeat). Throws URLError.
asio::awaitable<HeadOutcome> readHead(Exchange& e, bool reused, bool repeatable) {
    Connection& c = *e.connection;
    bool anyByte = false;
    for (;;) {
        if (!c.buffered().empty()) {
            anyByte = true;
            const auto result = c.parser.feed(c.buffered(), e.pending);
            c.consume(result.consumed);
            if (result.event == ResponseParser::Event::head) co_return HeadOutcome::head;
            if (result.event == ResponseParser::Event::error) e.throwRefused();
            if (!c.buffered().empty()) continue;
        }
        const error_code ec = co_await c.fill();
        if (!ec) continue;
        const bool closed = ec == asio::error::eof || ec == ssl::error::stream_truncated ||
                            ec == asio::error::connection_reset;
        if (closed && !anyByte && c.buffered().empty() && reused && repeatable && !c.timedOut()) {
            e.release(false);
            co_return HeadOutcome::retry;
        }
        if (closed && c.parser.finish().event == ResponseParser::Event::head) co_return HeadOutcome::head;
        throw e.failure(ec);
    }
}

// A connection for a request, and whether it served one before: a kept-alive one (unless
// `mayReuse` is false), a new one while the server has fewer than the limit open, else the next
// to free up. Throws URLError.
// `target` and `key` belong to the awaiting exchange (pointers: a copy of their strings per
// request is what this saves).
asio::awaitable<std::pair<std::shared_ptr<Connection>, bool>> acquire(std::shared_ptr<Session> session,
                                                                      const Target* target, const PoolKey* key,
                                                                      std::chrono::milliseconds idle, bool mayReuse) {
    auto host = session->hostConnections(*key);
    const auto limit = static_cast<std::size_t>(std::max(1L, session->configuration().maxConnectionsPerHost));
    for (;;) {
        if (mayReuse)
            if (auto c = session->takeIdle(*key)) co_return std::pair{c, true};
        if (host->open < limit) {
            auto slot = std::make_unique<ConnectionSlot>(host); // given back if the connect fails
            auto c = co_await openConnection(session, *target, idle);
            c->slot = std::move(slot);
            co_return std::pair{c, false};
        }
        auto turn = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                         asio::steady_timer::time_point::max());
        host->waiting.push_back(turn);
        co_await turn->async_wait(tuple);
        const auto state = co_await asio::this_coro::cancellation_state;
        if (session->isShutDown() || state.cancelled() != asio::cancellation_type::none) {
            std::erase(host->waiting, turn);
            throw URLError(URLError::cancelled, "cancelled while waiting for a connection", "cancelled");
        }
        mayReuse = true;
    }
}

asio::awaitable<std::unique_ptr<HTTPStream>> exchange(std::shared_ptr<Session> session, HTTPRequest request) {
    if (session->isShutDown()) throw URLError(URLError::cancelled, "session shut down", "cancelled");
    const auto target = targetOf(request.url);
    if (!target || !isToken(request.method)) throw URLError(URLError::badURL, "unusable URL", "not a usable URL");
    auto e = std::make_unique<Exchange>();
    e->session = session;
    e->key = {target->tls, target->host, target->port};
    e->idle = request.idleLimit.value_or(session->configuration().idleLimit);
    for (int attempt = 0;; ++attempt) {
        auto [connection, reused] = co_await acquire(session, &*target, &e->key, e->idle, attempt == 0);
        if (session->isShutDown()) {
            connection->close();
            throw URLError(URLError::cancelled, "session shut down", "cancelled");
        }
        e->connection = connection;
        session->track(connection);
        connection->beginRequest(e->idle);
        connection->parser.reset(request.method == "HEAD");
        auto [ec, sent] = co_await sendRequest(*connection, request, *target);
        if (ec) {
            // A kept-alive connection the server had closed: nothing of the request can have been
            // processed if none of it went out, or if repeating it is harmless.
            if (reused && (sent == 0 || idempotent(request.method)) && !connection->timedOut()) {
                e->release(false);
                continue;
            }
            throw e->failure(ec);
        }
        if (co_await readHead(*e, reused, idempotent(request.method)) == HeadOutcome::retry) continue;
        if (!reused) keepResumption(*session, *connection, target->host);
        e->head = connection->parser.takeHead();
        try {
            e->drain(); // what came with the head, so that a small answer goes out with it
        } catch (const URLError&) {
            // The head was sound: the body's fault ends the body, after what arrived before it.
            e->failed = std::current_exception();
        }
        co_return std::make_unique<Stream>(std::move(e));
    }
}

asio::awaitable<HTTPResponse> collect(std::shared_ptr<Session> session, HTTPRequest request) {
    auto stream = co_await exchange(std::move(session), std::move(request));
    HTTPResponse response{stream->head().status, stream->head().headers, {}};
    while (auto chunk = co_await stream->next()) response.body += *chunk;
    co_return response;
}

asio::awaitable<HTTPResponse> Session::send(HTTPRequest request) {
    auto self = std::static_pointer_cast<Session>(shared_from_this());
    if (co_await asio::this_coro::executor == loop_) co_return co_await collect(std::move(self), std::move(request));
    // From another loop: the request runs on ours; co_spawn hands the result (or the error) back
    // on the caller's executor and forwards its cancellation.
    co_return co_await asio::co_spawn(loop_, collect(std::move(self), std::move(request)), asio::use_awaitable);
}

asio::awaitable<std::unique_ptr<HTTPStream>> Session::stream(HTTPRequest request) {
    return exchange(std::static_pointer_cast<Session>(shared_from_this()), std::move(request));
}

} // namespace

std::shared_ptr<HTTPSession> HTTPSession::create(asio::any_io_executor loop, HTTPSessionConfiguration configuration) {
    return std::make_shared<Session>(std::move(loop), std::move(configuration));
}

} // namespace verdaquin
