#include "VerdaquinCore/HTTPClient/HTTPSession.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include "VerdaquinCore/HTTPClient/UpstreamCertificateCheck.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "VerdaquinCore/HTTPClient/CurlFailure.hpp"
#include "VerdaquinCore/HTTPClient/ResponseHeadCheck.hpp"
#include "VerdaquinCore/Support/OutboundSocket.hpp"
#include "VerdaquinCore/Support/Url.hpp"

namespace verdaquin {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// The session

namespace {

class Session;

// The one suspended consumer of a transfer: the caller of send()/stream() waiting for the
// response, or the reader of the body waiting for the next chunk.
using Wakeup = asio::any_completion_handler<void()>;

enum class WaitFor { end, head, data };

struct Transfer {
    explicit Transfer(const asio::any_io_executor& executor) : idleTimer(executor) {}

    ~Transfer() { curl_slist_free_all(headerList); }

    std::weak_ptr<HTTPSession> session;
    CURL* easy = nullptr;
    std::string host; // of the URL, for error words
    std::uint16_t port = 0;
    curl_slist* headerList = nullptr;
    std::shared_ptr<const RequestBody> requestBody; // CURLOPT_POSTFIELDS may point into it
    std::uint64_t uploadOffset = 0;                 // of a body read through onReadBody
    std::exception_ptr ownError;                    // why one of our callbacks stopped curl
    bool streaming = false;
    std::size_t streamLimit = 0;
    char errorText[CURL_ERROR_SIZE] = {};

    ReceivedResponseHead received; // the head being read, as it arrives
    bool atHeadStart = true;       // the next header line is a status line
    HTTPResponseHead head;         // the final head, once checked
    bool headDone = false;
    std::string body; // whole-body requests

    std::deque<std::string> chunks; // streamed requests
    std::size_t buffered = 0;
    bool paused = false;
    bool resumePosted = false;

    bool finished = false;
    std::exception_ptr error;

    Wakeup waiter;
    WaitFor waitingFor = WaitFor::end;
    asio::any_io_executor waiterExecutor; // tracks work: the waiter's loop keeps running

    asio::steady_timer idleTimer;
    std::chrono::milliseconds idleTimeout{0};
    Clock::time_point lastActivity;
    curl_off_t lastUploaded = 0;

    void wake(WaitFor event) {
        if (!waiter) return;
        if (event != WaitFor::end && event != waitingFor) return;
        Wakeup handler = std::move(waiter);
        asio::any_io_executor executor = std::move(waiterExecutor);
        asio::get_associated_cancellation_slot(handler).clear();
        // Never resume the consumer from inside curl (it might remove this very transfer):
        // always through a fresh turn of the consumer's own executor.
        asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(); });
    }
};

// Per-socket wait state. Waits hold it through their handlers, so it outlives a close that
// happens while a wait is pending.
struct SocketState {
    explicit SocketState(const asio::any_io_executor& loop) : descriptor(loop) {}
    asio::posix::stream_descriptor descriptor;
    int wanted = 0; // CURL_POLL_IN / CURL_POLL_OUT bits
    bool owned = false;
    bool reading = false;
    bool writing = false;
    bool closed = false;
};

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};


std::vector<X509*> loadRoots(const std::vector<std::string>& files) {
    std::vector<X509*> roots;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (!in) throw std::runtime_error("cannot read CA file " + file);
        std::string pem = text.str();
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        std::size_t before = roots.size();
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) roots.push_back(cert);
        BIO_free(bio);
        ERR_clear_error();
        if (roots.size() == before) {
            for (X509* c : roots) X509_free(c);
            throw std::runtime_error("no certificate in CA file " + file);
        }
    }
    return roots;
}

// Tears down the sessions of an io_context when the context itself goes: a suspended caller
// holding its session in its coroutine frame would otherwise keep session, transfer and frame
// alive in a cycle that nothing ever resumes.
class SessionRegistry final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit SessionRegistry(asio::execution_context& context) : service(context) {}
    void add(Session* session) {
        std::lock_guard lock(mutex_);
        sessions_.push_back(session);
    }
    void remove(Session* session) {
        std::lock_guard lock(mutex_);
        sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
    }

private:
    void shutdown() override;

    std::mutex mutex_;
    std::vector<Session*> sessions_;
};

asio::execution_context::id SessionRegistry::id;

class Session final : public HTTPSession {
public:
    Session(asio::any_io_executor loop, HTTPSessionConfiguration configuration);
    ~Session() override;

    const HTTPSessionConfiguration& configuration() const override { return configuration_; }
    asio::any_io_executor executor() const override { return loop_; }
    asio::awaitable<HTTPResponse> send(HTTPRequest request) override;
    asio::awaitable<std::unique_ptr<HTTPStream>> stream(HTTPRequest request) override;
    void shutdown() override;

    std::shared_ptr<Transfer> begin(HTTPRequest&& request, bool streaming);
    void suspend(const std::shared_ptr<Transfer>& transfer, WaitFor what, Wakeup handler,
                 asio::any_io_executor handlerExecutor);
    void abort(const std::shared_ptr<Transfer>& transfer, int code, const char* detail, std::string explanation = {});
    void scheduleResume(const std::shared_ptr<Transfer>& transfer);
    void release(const std::shared_ptr<Transfer>& transfer);
    void tearDown();

private:
    std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }
    // Never throws, not even while the session is being destroyed (then it is simply empty).
    std::weak_ptr<HTTPSession> weakSelf() { return weak_from_this(); }

    // curl's callbacks
    static int onSocket(CURL* easy, curl_socket_t socket, int what, void* userp, void* socketp);
    static int onTimer(CURLM* multi, long timeoutMs, void* userp);
    static curl_socket_t onOpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address);
    static int onCloseSocket(void* clientp, curl_socket_t socket);
    static CURLcode onSSLContext(CURL* easy, void* sslContext, void* userp);

    void setTimer(long timeoutMs);
    void watch(curl_socket_t socket, int what);
    void arm(curl_socket_t socket, const std::shared_ptr<SocketState>& state);
    void onReady(curl_socket_t socket, const std::shared_ptr<SocketState>& state, int direction,
                 boost::system::error_code ec);
    void act(curl_socket_t socket, int events);
    void collectFinished();
    void finish(const std::shared_ptr<Transfer>& transfer, std::exception_ptr error);
    void armIdleTimer(const std::shared_ptr<Transfer>& transfer);
    void checkIdle(const std::shared_ptr<Transfer>& transfer);
    CURL* takeHandle();
    void detachHandle(Transfer& transfer);

    asio::any_io_executor loop_;
    HTTPSessionConfiguration configuration_;
    SessionRegistry& registry_;
    CURLM* multi_ = nullptr;
    asio::steady_timer timer_;
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketState>> sockets_;
    std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;
    std::vector<CURL*> spareHandles_;
    curl_slist* connectTo_ = nullptr;
    std::vector<X509*> extraRoots_;
    bool timerArmed_ = false;
    bool kickPosted_ = false;
    int inCurl_ = 0; // >0 while curl runs (and may call us back)
    bool shutDown_ = false;
};

std::shared_ptr<Session> lockSession(const std::weak_ptr<HTTPSession>& weak) {
    return std::static_pointer_cast<Session>(weak.lock());
}

// RAII marker for "curl is on the stack": work that must not run inside curl's callbacks
// checks it and posts itself instead.
struct InCurl {
    explicit InCurl(int& depth) : depth_(depth) { ++depth_; }
    ~InCurl() { --depth_; }
    int& depth_;
};

// ---- curl easy-handle callbacks ------------------------------------------------------------

// Stops the transfer at a response head that cannot be passed on as it is meant: curl ends it
// with a write error, and collectFinished reports this instead.
std::size_t refuseHead(Transfer* t, const ResponseHeadVerdict& verdict) {
    t->ownError = std::make_exception_ptr(
        URLError(URLError::badServerResponse, "malformed response head", malformedAnswerWords(t->host, verdict.words)));
    return 0;
}

// Collects the head for ResponseHeadCheck as it arrived: names untouched, folds and stray CRs
// left in the values, and only the line end itself (CR LF, or a bare LF, which a reader may take
// for one) removed. The check then judges the whole head before anyone is woken for it.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const std::size_t length = size * count;
    t->lastActivity = Clock::now();
    if (t->headDone) return length; // trailers
    std::string_view line(data, length);
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    ReceivedResponseHead& head = t->received;
    if (t->atHeadStart) {
        // A new head (interim 1xx heads come before the final one).
        t->atHeadStart = false;
        head = ReceivedResponseHead{0, {}, length};
        if (line.starts_with("HTTP/"))
            if (auto space = line.find(' '); space != std::string_view::npos) {
                auto code = line.substr(space + 1, 3);
                std::from_chars(code.data(), code.data() + code.size(), head.status);
            }
        return length;
    }
    if (!line.empty()) {
        ResponseHeadCheck::addLine(head, line, length);
        // Over the limits already: no need to collect the rest of an endless head.
        const ResponseHeadLimits limits;
        if (head.wireBytes > limits.maxBytes || head.headers.size() > limits.maxFields)
            return refuseHead(t, ResponseHeadCheck::check(std::move(head), false));
        return length;
    }
    t->atHeadStart = head.status >= 100 && head.status < 200 && head.status != 101;
    if (t->atHeadStart) return length;
    head.wireBytes += length;
    // This client carries no upgraded connection (WebSocket upgrades go through their own
    // connector), so a 101 can never be an answer here.
    const int status = head.status;
    ResponseHeadVerdict verdict = ResponseHeadCheck::check(std::move(head), false);
    if (!verdict.sound()) return refuseHead(t, verdict);
    t->head = HTTPResponseHead{status, std::move(verdict.headers)};
    t->headDone = true;
    if (!t->streaming) {
        // Size the whole-body buffer once when the server announces the length.
        if (auto l = headerValue(t->head.headers, "content-length")) {
            std::size_t n = 0;
            std::from_chars(l->data(), l->data() + l->size(), n);
            t->body.reserve(std::min<std::size_t>(n, 64 * 1024 * 1024));
        }
    }
    t->wake(WaitFor::head);
    return length;
}

std::size_t onBodyData(char* data, std::size_t size, std::size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const std::size_t length = size * count;
    t->lastActivity = Clock::now();
    if (!t->streaming) {
        t->body.append(data, length);
        return length;
    }
    if (t->buffered >= t->streamLimit) {
        // The consumer lags: curl keeps this piece and stops reading until we resume it.
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    t->chunks.emplace_back(data, length);
    t->buffered += length;
    t->wake(WaitFor::data);
    return length;
}

// A request body that lives in a file goes out through these two; curl may rewind it (to
// resend on a fresh connection, for instance) and reads it again from the start.
std::size_t onReadBody(char* buffer, std::size_t size, std::size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    try {
        const std::size_t n = t->requestBody->read(t->uploadOffset, buffer, size * count);
        t->uploadOffset += n;
        return n;
    } catch (...) {
        t->ownError = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
}

int onSeekBody(void* userp, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(userp);
    const auto size = static_cast<curl_off_t>(t->requestBody->size());
    curl_off_t target = offset;
    if (origin == SEEK_CUR) target += static_cast<curl_off_t>(t->uploadOffset);
    else if (origin == SEEK_END) target += size;
    if (target < 0 || target > size) return CURL_SEEKFUNC_FAIL;
    t->uploadOffset = static_cast<std::uint64_t>(target);
    return CURL_SEEKFUNC_OK;
}

int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto* t = static_cast<Transfer*>(userp);
    // Bytes going out count as activity too (a slow upload is not an idle transfer).
    if (uploaded != t->lastUploaded) {
        t->lastUploaded = uploaded;
        t->lastActivity = Clock::now();
    }
    return 0;
}

// ---- waiting -------------------------------------------------------------------------------

struct SuspendInitiation {
    template <class Handler>
    void operator()(Handler&& handler, std::shared_ptr<Session> session, std::shared_ptr<Transfer> transfer,
                    WaitFor what) const {
        asio::any_io_executor executor = asio::prefer(asio::get_associated_executor(handler, session->executor()),
                                                      asio::execution::outstanding_work.tracked);
        session->suspend(transfer, what, Wakeup(std::forward<Handler>(handler)), std::move(executor));
    }
};

// Suspends the calling coroutine until the transfer reaches `what` (or ends). Must run on the
// session's loop.
auto waitFor(std::shared_ptr<Session> session, std::shared_ptr<Transfer> transfer, WaitFor what) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        SuspendInitiation{}, asio::use_awaitable, std::move(session), std::move(transfer), what);
}

class Stream final : public HTTPStream {
public:
    Stream(std::weak_ptr<HTTPSession> session, std::shared_ptr<Transfer> transfer)
        : session_(std::move(session)), transfer_(std::move(transfer)) {}
    ~Stream() override {
        if (auto s = lockSession(session_)) s->release(transfer_);
    }
    const HTTPResponseHead& head() const override { return transfer_->head; }
    asio::awaitable<std::optional<std::string>> next() override;
    std::size_t bufferedBytes() const override { return transfer_->buffered; }
    bool ready() const override { return !transfer_->chunks.empty() || transfer_->finished; }

private:
    std::weak_ptr<HTTPSession> session_;
    std::shared_ptr<Transfer> transfer_;
};

asio::awaitable<std::optional<std::string>> Stream::next() {
    std::shared_ptr<Transfer> t = transfer_;
    while (t->chunks.empty() && !t->finished) {
        auto session = lockSession(session_);
        if (!session) throw URLError(URLError::cancelled, "session gone");
        co_await waitFor(std::move(session), t, WaitFor::data);
    }
    if (!t->chunks.empty()) {
        std::string chunk = std::move(t->chunks.front());
        t->chunks.pop_front();
        t->buffered -= chunk.size();
        if (t->paused && t->buffered <= t->streamLimit / 2)
            if (auto s = lockSession(session_)) s->scheduleResume(t);
        co_return chunk;
    }
    if (t->error) std::rethrow_exception(t->error);
    co_return std::nullopt;
}

asio::awaitable<HTTPResponse> sendOnLoop(std::shared_ptr<Session> session, HTTPRequest request) {
    std::shared_ptr<Transfer> t = session->begin(std::move(request), false);
    // The frame lets go of the session while it waits, so that dropping the session cancels
    // the transfer instead of being kept alive by it.
    co_await waitFor(std::move(session), t, WaitFor::end);
    if (t->error) std::rethrow_exception(t->error);
    co_return HTTPResponse{t->head.status, std::move(t->head.headers), std::move(t->body)};
}

asio::awaitable<std::unique_ptr<HTTPStream>> streamOnLoop(std::shared_ptr<Session> session, HTTPRequest request) {
    std::shared_ptr<Transfer> t = session->begin(std::move(request), true);
    std::weak_ptr<HTTPSession> weak = session;
    co_await waitFor(std::move(session), t, WaitFor::head);
    if (!t->headDone) {
        if (t->error) std::rethrow_exception(t->error);
        throw URLError(URLError::badServerResponse, "no response head");
    }
    co_return std::make_unique<Stream>(std::move(weak), std::move(t));
}

// ---- Session -------------------------------------------------------------------------------

void SessionRegistry::shutdown() {
    std::lock_guard lock(mutex_);
    for (Session* s : sessions_) s->tearDown();
}

Session::Session(asio::any_io_executor loop, HTTPSessionConfiguration configuration)
    : loop_(std::move(loop)),
      configuration_(std::move(configuration)),
      registry_(asio::use_service<SessionRegistry>(asio::query(loop_, asio::execution::context))),
      timer_(loop_) {
    static CurlGlobal global;
    configuration_.streamBufferBytes = std::max<std::size_t>(configuration_.streamBufferBytes, 1);
    extraRoots_ = loadRoots(configuration_.extraCAFiles);
    for (const auto& c : configuration_.connectTo) connectTo_ = curl_slist_append(connectTo_, c.text().c_str());
    multi_ = curl_multi_init();
    if (!multi_) {
        curl_slist_free_all(connectTo_);
        for (X509* c : extraRoots_) X509_free(c);
        throw std::runtime_error("curl_multi_init failed");
    }
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Session::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Session::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, configuration_.maxConnectionsPerHost);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, configuration_.maxIdleConnections);
    registry_.add(this); // last: a constructor that throws must not leave itself registered
}

Session::~Session() {
    tearDown();
    registry_.remove(this);
}

void Session::shutdown() { tearDown(); }

void Session::tearDown() {
    if (shutDown_) return;
    shutDown_ = true;
    // Fail every waiter; streams still held by their consumers end with `cancelled`.
    auto active = std::move(active_);
    active_.clear();
    for (auto& [raw, t] : active) {
        detachHandle(*t);
        t->finished = true;
        t->error = std::make_exception_ptr(URLError(URLError::cancelled, "session shut down"));
        t->idleTimer.cancel();
        t->wake(WaitFor::end);
    }
    {
        InCurl guard(inCurl_);
        if (multi_) curl_multi_cleanup(multi_); // closes pooled connections through onCloseSocket
    }
    multi_ = nullptr;
    for (CURL* e : spareHandles_) curl_easy_cleanup(e);
    spareHandles_.clear();
    for (auto& [fd, state] : sockets_) {
        state->closed = true;
        boost::system::error_code ec;
        state->descriptor.close(ec);
    }
    sockets_.clear();
    timer_.cancel();
    curl_slist_free_all(connectTo_);
    connectTo_ = nullptr;
    for (X509* c : extraRoots_) X509_free(c);
    extraRoots_.clear();
}

asio::awaitable<HTTPResponse> Session::send(HTTPRequest request) {
    auto caller = co_await asio::this_coro::executor;
    if (caller == loop_) co_return co_await sendOnLoop(self(), std::move(request));
    // From another loop: run the transfer on ours; co_spawn hands the result (or the error)
    // back on the caller's executor and forwards its cancellation.
    co_return co_await asio::co_spawn(loop_, sendOnLoop(self(), std::move(request)), asio::use_awaitable);
}

asio::awaitable<std::unique_ptr<HTTPStream>> Session::stream(HTTPRequest request) {
    return streamOnLoop(self(), std::move(request));
}

CURL* Session::takeHandle() {
    if (!spareHandles_.empty()) {
        CURL* e = spareHandles_.back();
        spareHandles_.pop_back();
        return e;
    }
    CURL* e = curl_easy_init();
    if (!e) throw URLError(URLError::networkConnectionLost, "curl_easy_init failed");
    return e;
}

// Takes the transfer out of curl and keeps the easy handle for the next request (the
// connection pool lives in the multi handle, so nothing is lost by recycling).
void Session::detachHandle(Transfer& t) {
    if (!t.easy) return;
    {
        InCurl guard(inCurl_);
        curl_multi_remove_handle(multi_, t.easy);
    }
    curl_easy_reset(t.easy);
    if (spareHandles_.size() < 64 && !shutDown_)
        spareHandles_.push_back(t.easy);
    else
        curl_easy_cleanup(t.easy);
    t.easy = nullptr;
    curl_slist_free_all(t.headerList);
    t.headerList = nullptr;
}

std::shared_ptr<Transfer> Session::begin(HTTPRequest&& request, bool streaming) {
    if (shutDown_) throw URLError(URLError::cancelled, "session shut down");
    auto url = parseAbsoluteURL(request.url);
    if (!url || (url->scheme() != "https" && url->scheme() != "http") || url->host().empty())
        throw URLError(URLError::badURL, "unusable URL");

    auto t = std::make_shared<Transfer>(loop_);
    t->session = weakSelf();
    t->streaming = streaming;
    t->streamLimit = configuration_.streamBufferBytes;
    t->idleTimeout = request.timeout.value_or(configuration_.requestTimeout);
    t->requestBody = std::move(request.body);

    bool hasAccept = false, hasContentType = false;
    for (const auto& [name, value] : request.headers) {
        if (asciiEqualsIgnoringCase(name, "content-length") ||
            asciiEqualsIgnoringCase(name, "transfer-encoding") || asciiEqualsIgnoringCase(name, "expect"))
            continue;
        if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos)
            continue; // would split the header block
        if (asciiEqualsIgnoringCase(name, "accept")) hasAccept = true;
        if (asciiEqualsIgnoringCase(name, "content-type")) hasContentType = true;
        // "Name;" is curl's way of sending a header with an empty value ("Name:" removes one).
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        t->headerList = curl_slist_append(t->headerList, line.c_str());
    }
    // No "Expect: 100-continue" round trip (the body is already complete), and none of curl's
    // defaults the caller did not ask for (Accept: */*, a form Content-Type for bodies).
    t->headerList = curl_slist_append(t->headerList, "Expect:");
    if (!hasAccept) t->headerList = curl_slist_append(t->headerList, "Accept:");
    if (!hasContentType) t->headerList = curl_slist_append(t->headerList, "Content-Type:");

    CURL* e = takeHandle();
    t->easy = e;
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    t->host = lowercasedHost(*url);
    t->port = url->has_port() ? url->port_number() : (url->scheme() == "https" ? 443 : 80);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorText);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // The path goes out exactly as the client wrote it: no "." or ".." segments resolved.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY, ""); // never take a proxy from the environment
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L); // bodies are relayed as received
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(configuration_.resourceTimeout.count()));
    {
        // The connect limit stays short even when the idle limit is long: an unreachable server
        // is reported (and failed open from) in seconds.
        auto connectLimit = configuration_.connectTimeout;
        if (t->idleTimeout.count() > 0 && t->idleTimeout < connectLimit) connectLimit = t->idleTimeout;
        if (connectLimit.count() > 0)
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectLimit.count()));
    }
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Session::onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Session::onCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeaderLine);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBodyData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
    if (connectTo_) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo_);
    // Roots from the bundle file only: with a CA directory set, curl builds a fresh trust store
    // (parsing the whole bundle) for every new connection instead of sharing one per session.
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    // Every TLS connection goes through onSSLContext: it adds the extra roots and the checks
    // curl does not make (UpstreamCertificateCheck).
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Session::onSSLContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &extraRoots_);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);

    const std::string& method = request.method;
    if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (t->requestBody && !t->requestBody->empty()) {
        // Every method sends its body the way curl posts one (a method string replaces "POST"),
        // with the length known up front: Content-Length, never chunked coding.
        if (const auto bytes = t->requestBody->memory()) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, bytes->data());
        } else {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_READFUNCTION, &onReadBody);
            curl_easy_setopt(e, CURLOPT_READDATA, t.get());
            curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &onSeekBody);
            curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
        }
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->requestBody->size()));
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
        // A method string without POSTFIELDS: curl sends no body and no Content-Length.
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    t->lastActivity = Clock::now();
    CURLMcode added;
    {
        InCurl guard(inCurl_);
        added = curl_multi_add_handle(multi_, e);
    }
    if (added != CURLM_OK) {
        t->easy = nullptr;
        curl_easy_reset(e);
        spareHandles_.push_back(e);
        curl_slist_free_all(t->headerList);
        t->headerList = nullptr;
        throw URLError(URLError::networkConnectionLost, curl_multi_strerror(added));
    }
    active_.emplace(t.get(), t);
    armIdleTimer(t);
    return t;
}

void Session::suspend(const std::shared_ptr<Transfer>& t, WaitFor what, Wakeup handler,
                      asio::any_io_executor handlerExecutor) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    // (swap rather than move-assign: Boost 1.81's any_completion_handler::operator=(&&) copies
    // itself recursively)
    Wakeup previous;
    previous.swap(t->waiter);
    t->waiter.swap(handler);
    t->waitingFor = what;
    t->waiterExecutor = std::move(handlerExecutor);
    const bool ready = t->finished || (what == WaitFor::head && t->headDone) ||
                       (what == WaitFor::data && !t->chunks.empty());
    if (ready) {
        t->wake(WaitFor::end);
        return;
    }
    if (slot.is_connected()) {
        // The consumer's coroutine was cancelled (its client went away): drop the transfer.
        slot.assign([weakTransfer = std::weak_ptr<Transfer>(t), loop = loop_](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            asio::post(loop, [weakTransfer] {
                auto transfer = weakTransfer.lock();
                if (!transfer) return;
                if (auto s = lockSession(transfer->session)) s->abort(transfer, URLError::cancelled, "cancelled");
            });
        });
    }
}

void Session::abort(const std::shared_ptr<Transfer>& t, int code, const char* detail, std::string explanation) {
    if (t->finished) return;
    if (inCurl_ > 0) {
        asio::post(loop_, [weak = weakSelf(), t, code, detail, explanation = std::move(explanation)]() mutable {
            if (auto s = lockSession(weak)) s->abort(t, code, detail, std::move(explanation));
        });
        return;
    }
    finish(t, std::make_exception_ptr(URLError(code, detail, std::move(explanation))));
}

void Session::release(const std::shared_ptr<Transfer>& t) {
    // The consumer is gone: nobody waits, so only curl needs to let go.
    abort(t, URLError::cancelled, "stream dropped");
}

void Session::finish(const std::shared_ptr<Transfer>& t, std::exception_ptr error) {
    if (t->finished) return;
    detachHandle(*t);
    t->finished = true;
    t->paused = false;
    t->error = std::move(error);
    if (!t->error && !t->headDone)
        t->error = std::make_exception_ptr(URLError(URLError::badServerResponse, "no response head"));
    t->idleTimer.cancel();
    active_.erase(t.get());
    t->wake(WaitFor::end);
}

void Session::scheduleResume(const std::shared_ptr<Transfer>& t) {
    if (t->resumePosted) return;
    t->resumePosted = true;
    // Resuming can hand curl's held-back data to onBodyData at once, so it runs on its own
    // turn of the loop rather than inside whatever called next().
    asio::post(loop_, [weak = weakSelf(), t] {
        t->resumePosted = false;
        auto s = lockSession(weak);
        if (!s || t->finished || !t->paused || !t->easy) return;
        t->paused = false;
        t->lastActivity = Clock::now();
        {
            InCurl guard(s->inCurl_);
            curl_easy_pause(t->easy, CURLPAUSE_CONT);
        }
        s->collectFinished();
    });
}

// ---- idle time-out -------------------------------------------------------------------------

void Session::armIdleTimer(const std::shared_ptr<Transfer>& t) {
    if (t->idleTimeout.count() <= 0) return;
    t->idleTimer.expires_at(t->lastActivity + t->idleTimeout);
    t->idleTimer.async_wait([weak = std::weak_ptr<Transfer>(t)](boost::system::error_code ec) {
        if (ec) return;
        auto transfer = weak.lock();
        if (!transfer || transfer->finished) return;
        if (auto s = lockSession(transfer->session)) s->checkIdle(transfer);
    });
}

// The timer is armed once per idle period, not per byte: when it fires it looks at when the
// last byte moved and either gives up or waits for the rest of the period.
void Session::checkIdle(const std::shared_ptr<Transfer>& t) {
    const auto now = Clock::now();
    // A paused transfer waits for its consumer, not for the network.
    if (t->paused) t->lastActivity = now;
    if (now - t->lastActivity >= t->idleTimeout) {
        abort(t, URLError::timedOut, "no data within the request timeout", idleTimeoutWords(t->host, t->idleTimeout));
        return;
    }
    armIdleTimer(t);
}

// ---- driving curl --------------------------------------------------------------------------

void Session::act(curl_socket_t socket, int events) {
    if (!multi_) return;
    int running = 0;
    {
        InCurl guard(inCurl_);
        curl_multi_socket_action(multi_, socket, events, &running);
    }
    collectFinished();
}

void Session::collectFinished() {
    if (!multi_) return;
    int pending = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &pending)) {
        if (message->msg != CURLMSG_DONE) continue;
        Transfer* raw = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
        auto it = active_.find(raw);
        if (it == active_.end()) continue;
        std::shared_ptr<Transfer> t = it->second;
        const CURLcode result = message->data.result;
        std::exception_ptr error;
        if (result != CURLE_OK && t->ownError) {
            error = t->ownError;
        } else if (result != CURLE_OK) {
            const char* detail = t->errorText[0] ? t->errorText : curl_easy_strerror(result);
            const bool midHead = !t->headDone && !t->atHeadStart;
            error = std::make_exception_ptr(curlFailure(result, t->easy, t->host, t->port, configuration_.connectTimeout,
                                                        std::string(detail), midHead));
        }
        finish(t, std::move(error));
    }
}

int Session::onTimer(CURLM*, long timeoutMs, void* userp) {
    static_cast<Session*>(userp)->setTimer(timeoutMs);
    return 0;
}

// curl moves its deadline on nearly every call, and every re-armed timer costs a timerfd
// system call. So: "now" becomes a posted turn of the loop (socket_action must not run inside
// curl anyway), and a timer already due earlier than the new deadline is left alone; firing
// early only makes curl tell us the rest.
void Session::setTimer(long timeoutMs) {
    if (timeoutMs < 0 || shutDown_) {
        if (timerArmed_) timer_.cancel();
        timerArmed_ = false;
        return;
    }
    if (timeoutMs == 0) {
        if (kickPosted_) return;
        kickPosted_ = true;
        asio::post(loop_, [weak = weakSelf()] {
            if (auto s = lockSession(weak)) {
                s->kickPosted_ = false;
                s->act(CURL_SOCKET_TIMEOUT, 0);
            }
        });
        return;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (timerArmed_ && timer_.expiry() <= deadline) return;
    timer_.expires_at(deadline);
    timerArmed_ = true;
    timer_.async_wait([weak = weakSelf()](boost::system::error_code ec) {
        if (ec) return;
        if (auto s = lockSession(weak)) {
            s->timerArmed_ = false;
            s->act(CURL_SOCKET_TIMEOUT, 0);
        }
    });
}

int Session::onSocket(CURL*, curl_socket_t socket, int what, void* userp, void*) {
    static_cast<Session*>(userp)->watch(socket, what);
    return 0;
}

void Session::watch(curl_socket_t socket, int what) {
    auto it = sockets_.find(socket);
    if (what == CURL_POLL_REMOVE) {
        if (it == sockets_.end()) return;
        auto state = it->second;
        state->wanted = 0;
        boost::system::error_code ec;
        if (state->owned) {
            // Kept open in curl's pool: stop waiting on it until curl wants it again.
            if (state->reading || state->writing) state->descriptor.cancel(ec);
        } else {
            state->closed = true;
            state->descriptor.close(ec);
            sockets_.erase(it);
        }
        return;
    }
    if (shutDown_) return;
    std::shared_ptr<SocketState> state;
    if (it != sockets_.end()) {
        state = it->second;
    } else {
        // A socket curl made itself (e.g. its resolver's wake-up pair): wait on a duplicate so
        // that closing our side never closes curl's.
        int copy = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return;
        state = std::make_shared<SocketState>(loop_);
        boost::system::error_code ec;
        state->descriptor.assign(copy, ec);
        if (ec) {
            ::close(copy);
            return;
        }
        sockets_.emplace(socket, state);
    }
    state->wanted = what;
    arm(socket, state);
}

void Session::arm(curl_socket_t socket, const std::shared_ptr<SocketState>& state) {
    using Descriptor = asio::posix::stream_descriptor;
    if ((state->wanted & CURL_POLL_IN) && !state->reading) {
        state->reading = true;
        state->descriptor.async_wait(Descriptor::wait_read, [weak = weakSelf(), socket, state](boost::system::error_code ec) {
            state->reading = false;
            if (auto s = lockSession(weak)) s->onReady(socket, state, CURL_CSELECT_IN, ec);
        });
    }
    if ((state->wanted & CURL_POLL_OUT) && !state->writing) {
        state->writing = true;
        state->descriptor.async_wait(Descriptor::wait_write, [weak = weakSelf(), socket, state](boost::system::error_code ec) {
            state->writing = false;
            if (auto s = lockSession(weak)) s->onReady(socket, state, CURL_CSELECT_OUT, ec);
        });
    }
}

void Session::onReady(curl_socket_t socket, const std::shared_ptr<SocketState>& state, int direction,
                      boost::system::error_code ec) {
    if (state->closed) return;
    const int wish = direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
    if (ec == asio::error::operation_aborted) {
        // Cancelled when curl parked the socket; curl may want it again by now.
        if (state->wanted & wish) arm(socket, state);
        return;
    }
    if (!(state->wanted & wish)) return;
    act(socket, ec ? CURL_CSELECT_ERR : direction);
    // Keep waiting for as long as curl keeps wanting this direction.
    if (!state->closed && (state->wanted & wish)) arm(socket, state);
}

curl_socket_t Session::onOpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
    auto* s = static_cast<Session*>(clientp);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    markOutboundSocket(fd);
    auto state = std::make_shared<SocketState>(s->loop_);
    boost::system::error_code ec;
    state->descriptor.assign(fd, ec);
    if (ec) {
        ::close(fd);
        return CURL_SOCKET_BAD;
    }
    state->owned = true;
    s->sockets_[fd] = std::move(state);
    return fd;
}

int Session::onCloseSocket(void* clientp, curl_socket_t socket) {
    auto* s = static_cast<Session*>(clientp);
    auto it = s->sockets_.find(socket);
    if (it == s->sockets_.end() || !it->second->owned) return ::close(socket);
    auto state = it->second;
    s->sockets_.erase(it);
    state->closed = true;
    boost::system::error_code ec;
    state->descriptor.close(ec); // also ends any pending wait
    return 0;
}

CURLcode Session::onSSLContext(CURL*, void* sslContext, void* userp) {
    // Called after curl loaded the default trust store: the extra roots come on top of it.
    auto* context = static_cast<SSL_CTX*>(sslContext);
    const auto* roots = static_cast<const std::vector<X509*>*>(userp);
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    for (X509* root : *roots) X509_STORE_add_cert(store, root);
    ERR_clear_error(); // a root already in the store is not an error worth keeping
    // curl verifies with SSL_VERIFY_NONE and reads the verdict afterwards: a refusal recorded by
    // the callback fails the transfer as a peer verification failure, before any request byte.
    SSL_CTX_set_verify(context, SSL_CTX_get_verify_mode(context), &UpstreamCertificateCheck::verify);
    UpstreamCertificateCheck::harden(context);
    return CURLE_OK;
}

} // namespace

std::shared_ptr<HTTPSession> HTTPSession::create(asio::any_io_executor loop, HTTPSessionConfiguration configuration) {
    return std::make_shared<Session>(std::move(loop), std::move(configuration));
}

} // namespace verdaquin
