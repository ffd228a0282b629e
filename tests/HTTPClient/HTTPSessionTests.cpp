// HTTPSession against real local servers over real TLS (TestCA + TestHTTPServer), reached
// under a made-up host name through connect-to and an extra trusted root.

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "VerdaquinCore/HTTPClient/HTTPSession.hpp"
#include "tests/HTTPClient/RunTask.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestCA.hpp"
#include "tests/support/TestHTTPServer.hpp"

namespace verdaquin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using verdaquin::test::run;
using test::RecordedRequest;
using test::Response;
using test::ResponseWriter;
using test::TestHTTPServer;

constexpr const char* kHost = "api.example.test";

// A one-shot flag a server thread can wait on (bounded, so a broken client fails the test
// instead of hanging it).
class Signal {
public:
    void raise() {
        std::lock_guard lock(mutex_);
        raised_ = true;
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return raised_; });
    }
    bool raised() {
        std::lock_guard lock(mutex_);
        return raised_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool raised_ = false;
};

// The URLError code a task fails with (0 when it succeeds).
template <class T>
int failureCode(asio::io_context& io, asio::awaitable<T> task) {
    try {
        run(io, std::move(task));
    } catch (const URLError& e) {
        return e.code();
    }
    return 0;
}

asio::awaitable<HTTPResponse> sendRequest(std::shared_ptr<HTTPSession> session, HTTPRequest request) {
    co_return co_await session->send(std::move(request));
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

HTTPRequest get(std::string path) {
    HTTPRequest r;
    r.url = std::string("https://") + kHost + path;
    return r;
}

std::uint16_t unusedPort() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

class HTTPSessionTest : public ::testing::Test {
protected:
    HTTPSessionTest() {
        caFile = (dir.path() / "ca.pem").string();
        ca.writeCA(caFile);
    }
    ~HTTPSessionTest() override {
        for (auto& s : sessions) s->shutdown();
        io.restart();
        io.poll();
    }

    std::shared_ptr<HTTPSession> session(const TestHTTPServer& server, HTTPSessionConfiguration c = {}) {
        c.extraCAFiles.push_back(caFile);
        c.connectTo.push_back(server.connectTo(kHost));
        sessions.push_back(HTTPSession::create(io.get_executor(), std::move(c)));
        return sessions.back();
    }

    std::shared_ptr<asio::ssl::context> tls(test::ServerCertificateOptions options = {}) {
        return ca.serverContext({kHost}, options);
    }

    test::TempDir dir;
    test::TestCA ca;
    std::string caFile;
    asio::io_context io;
    std::vector<std::shared_ptr<HTTPSession>> sessions;
};

// ---- whole-body requests -------------------------------------------------------------------

struct ExchangeCase {
    const char* name;
    HTTPRequest request;
    TestHTTPServer::StreamHandler answer;
    int status;
    std::string body;
    std::function<void(const RecordedRequest&, const HTTPResponse&)> check;
};

TEST_F(HTTPSessionTest, WholeBodyExchanges) {
    auto post = [](std::string method, std::string body) {
        HTTPRequest r = get("/upload?x=1");
        r.method = std::move(method);
        r.body = RequestBody::fromBytes(std::move(body));
        return r;
    };
    auto answer = [](Response response) {
        return [response](const RecordedRequest&, ResponseWriter& w) { w.respond(response); };
    };
    std::vector<ExchangeCase> cases = {
        {"GET keeps the query", get("/v1/models?limit=2&x=%2F"), answer(Response::text(200, "models")), 200, "models",
         [](const RecordedRequest& r, const HTTPResponse&) {
             EXPECT_EQ(r.method, "GET");
             EXPECT_EQ(r.target, "/v1/models?limit=2&x=%2F");
             EXPECT_EQ(r.serverName, kHost);
             EXPECT_EQ(r.header("host"), kHost);
         }},
        {"POST sends the body", post("POST", "{\"a\":1}"), answer(Response::text(201, "made")), 201, "made",
         [](const RecordedRequest& r, const HTTPResponse&) {
             EXPECT_EQ(r.method, "POST");
             EXPECT_EQ(r.body, "{\"a\":1}");
             EXPECT_EQ(r.header("content-length"), "7");
             EXPECT_FALSE(r.header("content-type")); // curl's form default is not added
         }},
        {"PUT with a body", post("PUT", "data"), answer(Response::text(200, "ok")), 200, "ok",
         [](const RecordedRequest& r, const HTTPResponse&) {
             EXPECT_EQ(r.method, "PUT");
             EXPECT_EQ(r.body, "data");
         }},
        {"empty POST sends no body at all", post("POST", ""), answer(Response::text(200, "ok")), 200, "ok",
         [](const RecordedRequest& r, const HTTPResponse&) {
             EXPECT_EQ(r.method, "POST");
             EXPECT_FALSE(r.header("content-length"));
             EXPECT_FALSE(r.header("transfer-encoding"));
         }},
        {"HEAD gets the head only", post("HEAD", ""), answer(Response::text(200, "0123456789")), 200, "",
         [](const RecordedRequest& r, const HTTPResponse& response) {
             EXPECT_EQ(r.method, "HEAD");
             EXPECT_EQ(headerValue(response.headers, "content-length"), "10");
         }},
        {"a redirect comes back as it is", get("/old"),
         answer(Response::text(302, "moved", {{"Location", "https://api.example.test/new"}})), 302, "moved",
         [](const RecordedRequest& r, const HTTPResponse& response) {
             EXPECT_EQ(r.target, "/old");
             EXPECT_EQ(headerValue(response.headers, "location"), "https://api.example.test/new");
         }},
        {"interim 1xx heads are skipped", get("/early"),
         [](const RecordedRequest&, ResponseWriter& w) {
             w.raw("HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n");
             w.respond(Response::text(200, "final", {{"X-Final", "1"}}));
         },
         200, "final",
         [](const RecordedRequest&, const HTTPResponse& response) {
             EXPECT_FALSE(headerValue(response.headers, "link"));
             EXPECT_EQ(headerValue(response.headers, "x-final"), "1");
         }},
        {"gzip bodies are not decoded", get("/gz"),
         answer(Response::text(200, std::string("\x1f\x8b\x08\x00", 4), {{"Content-Encoding", "gzip"}})), 200,
         std::string("\x1f\x8b\x08\x00", 4), nullptr},
        {"a large body arrives whole", get("/big"), answer(Response::text(200, std::string(3'000'000, 'z'))), 200,
         std::string(3'000'000, 'z'), nullptr},
    };

    TestHTTPServer server(tls(), [](const RecordedRequest&) { return Response::text(500, "unset"); });
    auto s = session(server);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.setHandler(c.answer);
        const std::size_t before = server.requestCount();
        HTTPResponse response = run(io, sendRequest(s, c.request));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        ASSERT_EQ(server.requestCount(), before + 1); // exactly one request: nothing followed
        if (c.check) c.check(server.requests().back(), response);
    }
    // Every exchange went over the one kept-alive connection.
    EXPECT_EQ(server.connectionCount(), 1u);
}

TEST_F(HTTPSessionTest, HeadersTravelInOrderWithRepeatsAndNothingAdded) {
    TestHTTPServer server(tls(), [](const RecordedRequest&) {
        return Response::text(200, "ok", {{"Set-Cookie", "a=1"}, {"X-Mid", "m"}, {"set-cookie", "b=2"}});
    });
    auto s = session(server);
    HTTPRequest request = get("/h");
    request.method = "POST";
    request.body = RequestBody::fromBytes("x");
    request.headers = {{"X-One", "1"},          {"X-Rep", "a"},         {"Content-Length", "999"},
                       {"X-Two", "two words"}, {"X-Rep", "b"},         {"Expect", "100-continue"},
                       {"X-Empty", ""},        {"Accept-Encoding", "br"}};
    HTTPResponse response = run(io, sendRequest(s, request));

    const auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 1u);
    HTTPHeaders sent;
    for (const auto& h : recorded[0].headers)
        if (h.first != "Host" && h.first != "Content-Length") sent.push_back(h);
    HTTPHeaders expected = {{"X-One", "1"}, {"X-Rep", "a"},   {"X-Two", "two words"},
                            {"X-Rep", "b"}, {"X-Empty", ""}, {"Accept-Encoding", "br"}};
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(recorded[0].header("content-length"), "1");

    HTTPHeaders received;
    for (const auto& h : response.headers)
        if (h.first != "Content-Type" && h.first != "Content-Length") received.push_back(h);
    HTTPHeaders expectedBack = {{"Set-Cookie", "a=1"}, {"X-Mid", "m"}, {"set-cookie", "b=2"}};
    EXPECT_EQ(received, expectedBack);
}

// ---- failures ------------------------------------------------------------------------------

struct FailureCase {
    const char* name;
    test::ServerCertificateOptions certificate;
    Response answer;
    std::chrono::milliseconds idleLimit;
    bool trustCA;
    int code;
    /// Connect with a first, successful request, so that the failing one is timed alone.
    bool warmUp;
    std::size_t requestsSeen;
};

TEST_F(HTTPSessionTest, FailuresMapToURLErrors) {
    Response ok = Response::text(200, "ok");
    Response slow = ok;
    slow.delay = 3s;
    const FailureCase cases[] = {
        {"idle server times out", {}, Response::stall(), 300ms, true, URLError::timedOut, true, 2},
        {"slow answer times out", {}, slow, 300ms, true, URLError::timedOut, true, 2},
        // (on a fresh connection: curl retries once when a reused one closes unanswered)
        {"closed without an answer", {}, Response::closeWithoutAnswer(), 5s, true,
         URLError::networkConnectionLost, false, 1},
        {"root not trusted", {}, ok, 5s, false, URLError::serverCertificateUntrusted, false, 0},
        {"self-signed", {.selfSigned = true}, ok, 5s, true, URLError::serverCertificateUntrusted, false, 0},
        {"expired", {.expired = true}, ok, 5s, true, URLError::serverCertificateHasBadDate, false, 0},
        {"not yet valid", {.notYetValid = true}, ok, 5s, true, URLError::serverCertificateNotYetValid, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHTTPServer server(tls(c.certificate), [answer = c.answer](const RecordedRequest& r) {
            return r.target == "/warm" ? Response::text(200, "warm") : answer;
        });
        HTTPSessionConfiguration config;
        config.idleLimit = c.idleLimit;
        config.connectTo.push_back(server.connectTo(kHost));
        if (c.trustCA) config.extraCAFiles.push_back(caFile);
        auto s = HTTPSession::create(io.get_executor(), config);
        if (c.warmUp) {
            HTTPRequest warm = get("/warm");
            warm.idleLimit = 10s;
            EXPECT_EQ(run(io, sendRequest(s, warm)).body, "warm");
        }
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(failureCode(io, sendRequest(s, get("/fail"))), c.code);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        EXPECT_EQ(server.requestCount(), c.requestsSeen);
        s->shutdown();
    }
}

TEST_F(HTTPSessionTest, NameMismatchIsRefusedBeforeAnyRequest) {
    TestHTTPServer server(ca.serverContext({"other.example.test"}), [](const RecordedRequest&) {
        return Response::text(200, "ok");
    });
    auto s = session(server);
    int code = failureCode(io, sendRequest(s, get("/")));
    EXPECT_LE(code, URLError::secureConnectionFailed);
    EXPECT_GE(code, URLError::clientCertificateRejected);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(HTTPSessionTest, TransportFailures) {
    TestHTTPServer server([](const RecordedRequest&, ResponseWriter& w) { w.raw("SSH-2.0-not-http\r\n\r\n"); });
    HTTPSessionConfiguration config;
    config.connectTo = {*ConnectTo::parse(std::string("refused.example.test:443:127.0.0.1:") +
                                          std::to_string(unusedPort())),
                        server.connectTo("plain.example.test", 80)};
    auto s = HTTPSession::create(io.get_executor(), config);
    sessions.push_back(s);
    struct Row {
        std::string url;
        int code;
    } rows[] = {
        {"https://refused.example.test/", URLError::cannotConnectToHost},
        {"http://plain.example.test/", URLError::badServerResponse},
        {"https://exa mple.test/", URLError::badURL},
        {"ftp://files.example.test/x", URLError::badURL},
        {"/relative/only", URLError::badURL},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        HTTPRequest r;
        r.url = row.url;
        EXPECT_EQ(failureCode(io, sendRequest(s, r)), row.code);
    }
    EXPECT_EQ(server.requestCount(), 1u); // only the well-formed URL was sent
}

// A head that could be read two ways fails its transfer with the fault in words, and its
// connection goes with it: what the two readings disagree about (here the last 50 bytes) must
// never be read as the next answer.
TEST_F(HTTPSessionTest, AnAmbiguousHeadFailsItsTransferAndItsConnectionIsNotReused) {
    TestHTTPServer server(tls(), [](const RecordedRequest& r, ResponseWriter& w) {
        if (r.target == "/ambiguous")
            w.raw("HTTP/1.1 200 OK\r\nContent-Length: 50\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'a') +
                  "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfalse" + std::string(50 - 43, 'b'));
        else
            w.respond(Response::text(200, "fine"));
    });
    auto s = session(server);
    try {
        run(io, sendRequest(s, get("/ambiguous")));
        ADD_FAILURE() << "the ambiguous answer was taken";
    } catch (const URLError& e) {
        EXPECT_EQ(e.code(), URLError::badServerResponse);
        EXPECT_EQ(e.explanation(), std::string("malformed answer from ") + kHost +
                                       ": a repeated Content-Length");
    }
    const HTTPResponse next = run(io, sendRequest(s, get("/next")));
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "fine");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].connection, requests[1].connection);
}

TEST_F(HTTPSessionTest, UnreadableCAFileIsRefusedAtCreation) {
    HTTPSessionConfiguration config;
    config.extraCAFiles = {(dir.path() / "missing.pem").string()};
    EXPECT_THROW(HTTPSession::create(io.get_executor(), config), std::runtime_error);
    std::ofstream(dir.path() / "empty.pem") << "no certificate here\n";
    config.extraCAFiles = {(dir.path() / "empty.pem").string()};
    EXPECT_THROW(HTTPSession::create(io.get_executor(), config), std::runtime_error);
}

// ---- streaming -----------------------------------------------------------------------------

asio::awaitable<std::vector<std::string>> readInSteps(std::shared_ptr<HTTPSession> session, Signal* gotHead,
                                                      Signal* gotFirst) {
    std::vector<std::string> seen;
    auto stream = co_await session->stream(get("/stream"));
    seen.push_back(std::to_string(stream->head().status));
    gotHead->raise();
    while (auto chunk = co_await stream->next()) {
        seen.push_back(*chunk);
        gotFirst->raise();
    }
    co_return seen;
}

TEST_F(HTTPSessionTest, StreamDeliversHeadThenChunksAsTheyArrive) {
    // The server sends each part only once the client has seen the previous one, so the test
    // passes only if head and chunks reach the consumer before the response is complete.
    Signal gotHead, gotFirst;
    TestHTTPServer server(tls(), [&](const RecordedRequest&, ResponseWriter& w) {
        w.head(200, {{"Content-Type", "text/event-stream"}});
        if (!gotHead.wait()) return;
        w.body("first");
        if (!gotFirst.wait()) return;
        w.body("second");
        w.end();
    });
    auto s = session(server);
    EXPECT_EQ(run(io, readInSteps(s, &gotHead, &gotFirst)), (std::vector<std::string>{"200", "first", "second"}));
}

asio::awaitable<std::string> readAfterFailure(std::shared_ptr<HTTPSession> session, std::string path) {
    auto stream = co_await session->stream(get(path));
    std::string received;
    try {
        while (auto chunk = co_await stream->next()) received += *chunk;
    } catch (const URLError& e) {
        co_return received + "|" + std::to_string(e.code());
    }
    co_return received + "|end";
}

TEST_F(HTTPSessionTest, FailureAfterTheHeadEndsTheBodyAfterTheDeliveredChunks) {
    TestHTTPServer server(tls(), [](const RecordedRequest& r, ResponseWriter& w) {
        if (r.target == "/sized")
            w.head(200, {}, 100);
        else
            w.head(200);
        w.body("partial");
        w.abort();
    });
    auto s = session(server);
    for (const char* path : {"/sized", "/chunked"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(run(io, readAfterFailure(s, path)), "partial|-1005");
    }
}

struct PressureResult {
    std::size_t maxBuffered = 0;
    std::uint64_t serverWrittenWhilePaused = 0;
    std::size_t total = 0;
    bool intact = true;
};

char patternByte(std::size_t i) { return static_cast<char>('a' + i % 23); }

asio::awaitable<PressureResult> readSlowly(std::shared_ptr<HTTPSession> session,
                                           std::shared_ptr<std::atomic<std::uint64_t>> written) {
    PressureResult result;
    HTTPRequest warm = get("/warm"); // connect with time to spare: the idle limit is short
    warm.idleLimit = 10s;
    co_await session->send(std::move(warm));
    auto stream = co_await session->stream(get("/huge"));
    auto first = co_await stream->next();
    result.total = first->size();
    for (std::size_t i = 0; i < first->size(); ++i) result.intact &= (*first)[i] == patternByte(i);
    // Stop reading until the server stops making progress (its writes block), and then some
    // more, longer than the idle limit: a paused transfer is not idle.
    std::uint64_t last = written->load();
    auto stillSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - stillSince < 500ms) {
        co_await sleepFor(20ms);
        if (written->load() != last) {
            last = written->load();
            stillSince = std::chrono::steady_clock::now();
        }
        result.maxBuffered = std::max(result.maxBuffered, stream->bufferedBytes());
    }
    result.serverWrittenWhilePaused = written->load();
    while (auto chunk = co_await stream->next()) {
        for (std::size_t i = 0; i < chunk->size(); ++i) result.intact &= (*chunk)[i] == patternByte(result.total + i);
        result.total += chunk->size();
    }
    co_return result;
}

TEST_F(HTTPSessionTest, SlowConsumerPausesTheTransferInsteadOfBuffering) {
    static constexpr std::size_t total = 16 * 1024 * 1024;
    static constexpr std::size_t piece = 64 * 1024;
    auto written = std::make_shared<std::atomic<std::uint64_t>>(0);
    TestHTTPServer server(tls(), [written](const RecordedRequest& r, ResponseWriter& w) {
        if (r.target == "/warm") {
            w.respond(Response::text(200, "warm"));
            return;
        }
        std::string pattern(piece + 23, '\0');
        for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = patternByte(i);
        w.head(200, {}, total);
        for (std::size_t sent = 0; sent < total; sent += piece) {
            if (!w.body(std::string_view(pattern).substr(sent % 23, piece))) return;
            written->store(sent + piece);
        }
    });
    HTTPSessionConfiguration config;
    config.idleLimit = 300ms;
    auto s = session(server, config);
    PressureResult r = run(io, readSlowly(s, written));
    // Bounded by one network read: the client reads only when the body is asked for.
    EXPECT_LE(r.maxBuffered, 64u * 1024);
    EXPECT_LT(r.serverWrittenWhilePaused, total); // the server was held back, not drained
    EXPECT_EQ(r.total, total);
    EXPECT_TRUE(r.intact);
}

asio::awaitable<int> dropAfterFirstChunk(std::shared_ptr<HTTPSession> session) {
    auto stream = co_await session->stream(get("/endless"));
    auto chunk = co_await stream->next();
    co_return chunk ? 1 : 0;
} // the stream goes here, mid-body

TEST_F(HTTPSessionTest, DroppingTheStreamStopsTheTransfer) {
    Signal serverGaveUp;
    TestHTTPServer server(tls(), [&](const RecordedRequest&, ResponseWriter& w) {
        w.head(200);
        std::string block(16 * 1024, 'e');
        while (w.body(block)) {
        }
        serverGaveUp.raise();
    });
    auto s = session(server);
    EXPECT_EQ(run(io, dropAfterFirstChunk(s)), 1);
    // Keep the loop turning so that curl can close the connection.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!serverGaveUp.raised() && std::chrono::steady_clock::now() < deadline) io.run_one_for(20ms);
    EXPECT_TRUE(serverGaveUp.raised());
}

// ---- concurrency, executors, cancellation --------------------------------------------------

asio::awaitable<std::string> one(std::shared_ptr<HTTPSession> session, int i) {
    HTTPResponse response = co_await session->send(get("/n/" + std::to_string(i)));
    co_return response.body;
}

asio::awaitable<std::vector<std::string>> sendMany(std::shared_ptr<HTTPSession> session, int count) {
    using namespace asio::experimental::awaitable_operators;
    std::vector<std::string> bodies(static_cast<std::size_t>(count));
    // Four at a time, twice over, all in flight together within each group.
    for (int base = 0; base < count; base += 4) {
        auto [a, b, c, d] = co_await (one(session, base) && one(session, base + 1) && one(session, base + 2) &&
                                      one(session, base + 3));
        bodies[static_cast<std::size_t>(base)] = a;
        bodies[static_cast<std::size_t>(base + 1)] = b;
        bodies[static_cast<std::size_t>(base + 2)] = c;
        bodies[static_cast<std::size_t>(base + 3)] = d;
    }
    co_return bodies;
}

TEST_F(HTTPSessionTest, ConcurrentRequestsShareAFewPooledConnections) {
    std::atomic<int> inFlight{0}, maxInFlight{0};
    TestHTTPServer server(tls(), [&](const RecordedRequest& r) {
        int now = ++inFlight;
        int seen = maxInFlight.load();
        while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(30ms); // overlap the requests
        --inFlight;
        return Response::text(200, "body of " + r.target);
    });
    HTTPSessionConfiguration config;
    config.maxConnectionsPerHost = 2;
    auto s = session(server, config);
    auto bodies = run(io, sendMany(s, 8));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(bodies[static_cast<std::size_t>(i)], "body of /n/" + std::to_string(i));
    EXPECT_EQ(server.requestCount(), 8u);
    EXPECT_EQ(server.connectionCount(), 2u);
    EXPECT_EQ(maxInFlight.load(), 2);
}

asio::awaitable<std::string> sendFromElsewhere(std::shared_ptr<HTTPSession> session, std::thread::id* resumedOn) {
    HTTPResponse response = co_await session->send(get("/elsewhere"));
    *resumedOn = std::this_thread::get_id();
    co_return response.body;
}

TEST_F(HTTPSessionTest, SendCanBeAwaitedFromAnotherLoop) {
    TestHTTPServer server(tls(), [](const RecordedRequest&) { return Response::text(200, "from afar"); });
    auto s = session(server);
    auto work = asio::make_work_guard(io);
    std::thread sessionLoop([this] { io.run(); });
    asio::io_context caller;
    std::thread::id resumedOn;
    std::string body = run(caller, sendFromElsewhere(s, &resumedOn));
    EXPECT_EQ(body, "from afar");
    EXPECT_EQ(resumedOn, std::this_thread::get_id()); // the caller's loop, not the session's
    asio::post(io, [s] { s->shutdown(); });
    work.reset();
    sessionLoop.join();
}

asio::awaitable<int> giveUpAfter(std::shared_ptr<HTTPSession> session, std::chrono::milliseconds patience) {
    using namespace asio::experimental::awaitable_operators;
    auto outcome = co_await (session->send(get("/stall")) || sleepFor(patience));
    co_return static_cast<int>(outcome.index());
}

TEST_F(HTTPSessionTest, CancellingTheAwaitingCoroutineRemovesTheTransfer) {
    TestHTTPServer server(tls(), [](const RecordedRequest& r) {
        return r.target == "/stall" ? Response::stall() : Response::text(200, "next");
    });
    HTTPSessionConfiguration config;
    config.maxConnectionsPerHost = 1; // the next request needs the cancelled one's slot
    config.idleLimit = 10s;
    auto s = session(server, config);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(io, giveUpAfter(s, 100ms)), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s); // did not wait for the server
    HTTPRequest next = get("/next");
    next.idleLimit = 2s;
    EXPECT_EQ(run(io, sendRequest(s, next)).body, "next");
}

asio::awaitable<void> shutDownSoon(std::shared_ptr<HTTPSession> session) {
    co_await sleepFor(100ms);
    session->shutdown();
}

asio::awaitable<int> shutDownMidway(std::shared_ptr<HTTPSession> session) {
    asio::co_spawn(co_await asio::this_coro::executor, shutDownSoon(session), asio::detached);
    int code = 0;
    try {
        co_await session->send(get("/stall"));
    } catch (const URLError& e) {
        code = e.code();
    }
    co_return code;
}

TEST_F(HTTPSessionTest, ShutdownFailsPendingRequestsWithCancelled) {
    TestHTTPServer server(tls(), [](const RecordedRequest&) { return Response::stall(); });
    auto s = session(server);
    EXPECT_EQ(run(io, shutDownMidway(s)), URLError::cancelled);
    EXPECT_EQ(failureCode(io, sendRequest(s, get("/after"))), URLError::cancelled);
}

asio::awaitable<void> streamForever(std::shared_ptr<HTTPSession> session) {
    auto stream = co_await session->stream(get("/stall-body"));
    while (co_await stream->next()) {
    }
}

TEST(HTTPSessionLifetime, LoopTornDownWithTransfersInFlight) {
    // Nothing shuts the session down: it goes with the suspended coroutines when the loop is
    // destroyed. Must not crash, hang or leak (run under ASan).
    test::TestCA ca;
    test::TempDir dir;
    ca.writeCA(dir.path() / "ca.pem");
    TestHTTPServer server(ca.serverContext({kHost}), [](const RecordedRequest& r, ResponseWriter& w) {
        if (r.target == "/stall-body") {
            w.head(200);
            w.body("some");
        }
        w.stall();
    });
    {
        asio::io_context io;
        HTTPSessionConfiguration config;
        config.extraCAFiles = {(dir.path() / "ca.pem").string()};
        config.connectTo = {server.connectTo(kHost)};
        auto s = HTTPSession::create(io.get_executor(), config);
        asio::co_spawn(io, sendRequest(s, get("/stall")), asio::detached);
        asio::co_spawn(io, streamForever(s), asio::detached);
        s.reset();
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (server.requestCount() < 2 && std::chrono::steady_clock::now() < deadline) io.run_one_for(20ms);
        EXPECT_EQ(server.requestCount(), 2u);
        io.run_for(50ms);
    }
    server.stop();
}

// ---- connect-to overrides ------------------------------------------------------------------

TEST(ConnectToTest, ParsesAndPrints) {
    struct Row {
        const char* text;
        bool valid;
        const char* host;
        std::uint16_t port;
        const char* address;
        std::uint16_t addressPort;
    } rows[] = {
        {"api.example.test:443:127.0.0.1:8443", true, "api.example.test", 443, "127.0.0.1", 8443},
        {"api.example.test:443:[::1]:1", true, "api.example.test", 443, "::1", 1},
        {"[2001:db8::1]:443:localhost:65535", true, "2001:db8::1", 443, "localhost", 65535},
        {"api.example.test:443:127.0.0.1:0", false},
        {"api.example.test:443:127.0.0.1:65536", false},
        {"api.example.test:0:127.0.0.1:80", false},
        {":443:127.0.0.1:80", false},
        {"api.example.test:443::80", false},
        {"api.example.test:443:127.0.0.1", false},
        {"api.example.test:443:127.0.0.1:80:9", false},
        {"api.example.test:443:[::1:80", false},
        {"api.example.test:https:127.0.0.1:80", false},
        {"api.example.test:443:127.0.0.1:-1", false},
        {"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto parsed = ConnectTo::parse(row.text);
        ASSERT_EQ(parsed.has_value(), row.valid);
        if (!row.valid) continue;
        EXPECT_EQ(parsed->host, row.host);
        EXPECT_EQ(parsed->port, row.port);
        EXPECT_EQ(parsed->address, row.address);
        EXPECT_EQ(parsed->addressPort, row.addressPort);
        EXPECT_EQ(parsed->text(), row.text);
    }
}

} // namespace
} // namespace verdaquin
