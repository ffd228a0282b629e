// Many routed requests at once while the routing proxy keeps changing its mind: it answers,
// answers 503 or drops the connection, in turn. Every request must get exactly one complete
// answer, every server must receive the bodies intact, and the engine's counters must agree with
// what the servers saw. The engine runs in process; 32 client connections run as coroutines on
// one test thread.

#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "VerdaquinCore/Account/Endpoints.hpp"
#include "VerdaquinCore/CertificateAuthority/CertificateFingerprint.hpp"
#include "VerdaquinCore/InterceptEngine/InterceptEngine.hpp"
#include "VerdaquinCore/Support/Log.hpp"
#include "tests/support/FakeRoutingProxy.hpp"
#include "tests/support/FakeWebSocketRoutingProxy.hpp"
#include "tests/support/RoutingFront.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestCA.hpp"
#include "tests/support/TestHTTPServer.hpp"
#include "tests/support/TestWebSocketServer.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

#ifdef VERDAQUIN_SANITIZED
constexpr int kRequests = 400; // the same story, sized for the sanitizer's pace
#else
constexpr int kRequests = 2000;
#endif
constexpr int kConnections = 32;
const std::string kHost = "api.anthropic.com";

std::string sha256(std::string_view bytes) { return CertificateFingerprint::sha256Hex(bytes); }

// Request `id`'s body: one of several sizes, bytes that differ from one request to the next.
std::string bodyFor(int id) {
    static constexpr std::size_t sizes[] = {0, 1, 300, 4096, 16411, 65536, 150001};
    std::string body(sizes[static_cast<std::size_t>(id) % std::size(sizes)], '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(id + 1);
    for (char& c : body) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x & 0xff);
    }
    return body;
}

// What a server answers to request `id`: who answered, the digest of the body it received, and
// for some requests a longer tail, so answers come in several sizes too.
std::string answerFor(const std::string& server, int id, const std::string& digest) {
    std::string text = server + " " + std::to_string(id) + " " + digest;
    if (id % 5 == 0) text += std::string(40000 + static_cast<std::size_t>(id), 'z');
    return text;
}

// Each server's view of one request it received.
struct Received {
    int id = -1;
    bool intact = false;
    enum class Action { answered, answered503, dropped } action = Action::answered;
};

// The request id a server received, and whether the body and target arrived as sent.
Received inspect(const RecordedRequest& request, const std::string& expectedTargetPrefix) {
    Received r;
    const auto id = request.header("x-soak-id");
    if (!id) return r;
    r.id = std::stoi(*id);
    r.intact = request.target == expectedTargetPrefix + std::to_string(r.id) &&
               request.header("x-soak-sha") == sha256(request.body) && request.body == bodyFor(r.id);
    return r;
}

struct Soak {
    std::atomic<int> next{0};
    std::mutex mutex;
    std::vector<int> answers = std::vector<int>(kRequests, 0); // complete answers per request
    std::vector<std::string> sources = std::vector<std::string>(kRequests);
    std::vector<std::string> problems;

    void problem(std::string text) {
        std::lock_guard<std::mutex> guard(mutex);
        if (problems.size() < 20) problems.push_back(std::move(text));
    }
};

// One client connection: CONNECT, TLS, then requests taken from the shared counter until none
// are left, each answered before the next is sent.
asio::awaitable<void> clientConnection(std::shared_ptr<Soak> soak, std::shared_ptr<ssl::context> tls,
                                       std::uint16_t port) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    const tcp::endpoint proxy(asio::ip::make_address("127.0.0.1"), port);
    co_await socket.async_connect(proxy, asio::use_awaitable);
    const std::string connect = "CONNECT " + kHost + ":443 HTTP/1.1\r\nHost: " + kHost + ":443\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(connect), asio::use_awaitable);
    std::string head;
    auto headBuffer = asio::dynamic_buffer(head);
    const std::size_t headSize = co_await asio::async_read_until(socket, headBuffer, "\r\n\r\n", asio::use_awaitable);
    if (head.rfind("HTTP/1.1 200", 0) != 0 || head.size() != headSize) {
        soak->problem("CONNECT answered: " + head);
        co_return;
    }

    ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    SSL_set_tlsext_host_name(stream.native_handle(), kHost.c_str());
    stream.set_verify_callback(ssl::host_name_verification(kHost));
    co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);

    boost::beast::flat_buffer buffer;
    for (;;) {
        const int id = soak->next.fetch_add(1);
        if (id >= kRequests) break;
        const std::string body = bodyFor(id);
        const std::string digest = sha256(body);
        http::request<http::string_body> request{http::verb::post, "/v1/messages?soak=" + std::to_string(id), 11};
        request.set(http::field::host, kHost);
        request.set(http::field::content_type, "application/octet-stream");
        request.set("X-Soak-Id", std::to_string(id));
        request.set("X-Soak-Sha", digest);
        request.body() = body;
        request.prepare_payload();
        co_await http::async_write(stream, request, asio::use_awaitable);

        http::response_parser<http::string_body> parser;
        parser.body_limit(16 << 20);
        co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
        const auto& response = parser.get();
        const std::string& text = response.body();
        const std::string source = text.substr(0, text.find(' '));
        std::lock_guard<std::mutex> guard(soak->mutex);
        ++soak->answers[static_cast<std::size_t>(id)];
        soak->sources[static_cast<std::size_t>(id)] = source;
        if (response.result_int() != 200 || (source != "router" && source != "origin") ||
            text != answerFor(source, id, digest)) {
            if (soak->problems.size() < 20)
                soak->problems.push_back("request " + std::to_string(id) + " answered " +
                                         std::to_string(response.result_int()) + ": " + text.substr(0, 120));
        }
        if (!response.keep_alive()) {
            if (soak->problems.size() < 20)
                soak->problems.push_back("request " + std::to_string(id) + " closed the connection");
            break;
        }
    }
}

struct ConnectionDone {
    std::shared_ptr<Soak> soak;
    void operator()(std::exception_ptr error) const {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            soak->problem(std::string("a client connection failed: ") + e.what());
        }
    }
};

} // namespace

TEST(RoutingSoakTest, EveryRequestGetsOneIntactAnswerAndTheCountersMatchTheServers) {
    TempDir dir;
    TestCA originCA;
    const std::string originCAFile = (dir.path() / "origin-ca.pem").string();
    originCA.writeCA(originCAFile);

    std::mutex seenMutex;
    std::vector<Received> atRouter, atOrigin;
    std::atomic<std::uint64_t> arrivals{0};
    FakeRoutingProxy router([&](const RecordedRequest& request) {
        Received r = inspect(request, "/" + kHost + "/v1/messages?soak=");
        const std::uint64_t turn = arrivals.fetch_add(1);
        r.action = static_cast<Received::Action>(turn % 3);
        {
            std::lock_guard<std::mutex> guard(seenMutex);
            atRouter.push_back(r);
        }
        switch (r.action) {
        case Received::Action::answered:
            return Response::text(200, answerFor("router", r.id, sha256(request.body)));
        case Received::Action::answered503:
            return Response::text(503, "busy");
        case Received::Action::dropped:
            break;
        }
        return Response::closeWithoutAnswer();
    });
    TestHTTPServer origin(originCA.serverContext({kHost}), [&](const RecordedRequest& request) {
        const Received r = inspect(request, "/v1/messages?soak=");
        {
            std::lock_guard<std::mutex> guard(seenMutex);
            atOrigin.push_back(r);
        }
        return Response::text(200, answerFor("origin", r.id, sha256(request.body)));
    });

    EngineConfiguration configuration(dir.path() / "state", router.base());
    configuration.refreshesRules = false;
    configuration.extraCAFiles = {originCAFile};
    configuration.connectTo = {origin.connectTo(kHost)};
    auto engine = InterceptEngine::create(configuration);
    DeviceSession session{boost::urls::url("https://" + std::string(Endpoints::productionPlatformHost) + "/api/us1/"),
                          "us1", "user@example.com", "refresh-secret", "device-token-1",
                          std::chrono::system_clock::now() + std::chrono::hours(24 * 365)};
    engine->setSession(session);
    const auto port = static_cast<std::uint16_t>(engine->start());

    log::Capture logs;
    log::setQuiet(true);
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    tls->load_verify_file((dir.path() / "state" / "ca-cert.pem").string());
    tls->set_verify_mode(ssl::verify_peer);
    auto soak = std::make_shared<Soak>();
    asio::io_context io;
    for (int i = 0; i < kConnections; ++i)
        asio::co_spawn(io, clientConnection(soak, tls, port), ConnectionDone{soak});
    const auto started = std::chrono::steady_clock::now();
    io.run_for(120s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    log::setQuiet(false);
    const EngineStats::Snapshot stats = engine->stats().snapshot();
    engine->stop();
    router.stop();
    origin.stop();

    for (const auto& p : soak->problems) ADD_FAILURE() << p;
    std::printf("[ figures  ] %d requests over %d connections in %.1f s: routed %lld, failed open %lld\n",
                kRequests, kConnections, seconds, static_cast<long long>(stats.routed),
                static_cast<long long>(stats.failOpen));

    // Exactly one complete answer each.
    std::set<int> answeredByRouter, answeredByOrigin;
    for (int id = 0; id < kRequests; ++id) {
        EXPECT_EQ(soak->answers[static_cast<std::size_t>(id)], 1) << "request " << id;
        if (soak->sources[static_cast<std::size_t>(id)] == "router") answeredByRouter.insert(id);
        if (soak->sources[static_cast<std::size_t>(id)] == "origin") answeredByOrigin.insert(id);
    }

    // Every body arrived intact wherever it went; the routing proxy answered each request at most
    // once, and the origin saw only what the routing proxy failed.
    std::map<int, int> routerAnswers, originReceipts;
    std::set<int> seenByRouter;
    std::size_t answered503 = 0, dropped = 0;
    for (const auto& r : atRouter) {
        EXPECT_TRUE(r.intact) << "request " << r.id << " reached the routing proxy damaged";
        seenByRouter.insert(r.id);
        if (r.action == Received::Action::answered) ++routerAnswers[r.id];
        if (r.action == Received::Action::answered503) ++answered503;
        if (r.action == Received::Action::dropped) ++dropped;
    }
    for (const auto& r : atOrigin) {
        EXPECT_TRUE(r.intact) << "request " << r.id << " reached the origin damaged";
        ++originReceipts[r.id];
        EXPECT_TRUE(seenByRouter.count(r.id)) << "request " << r.id << " went to the origin without being routed";
    }
    std::set<int> routerAnswered, originReceived;
    for (const auto& [id, n] : routerAnswers) {
        EXPECT_EQ(n, 1) << "request " << id;
        routerAnswered.insert(id);
    }
    for (const auto& [id, n] : originReceipts) {
        EXPECT_EQ(n, 1) << "request " << id << " reached the origin " << n << " times";
        originReceived.insert(id);
    }
    EXPECT_EQ(answeredByRouter, routerAnswered);
    EXPECT_EQ(answeredByOrigin, originReceived);
    EXPECT_EQ(answeredByRouter.size() + answeredByOrigin.size(), static_cast<std::size_t>(kRequests));

    // The counters tell the same story as the servers and the log.
    EXPECT_EQ(stats.routed, static_cast<std::int64_t>(routerAnswered.size()));
    EXPECT_EQ(stats.failOpen, static_cast<std::int64_t>(originReceived.size()));
    EXPECT_EQ(stats.direct, static_cast<std::int64_t>(originReceived.size()));
    EXPECT_EQ(stats.errors, 0);
    EXPECT_EQ(logs.count("engine: routing proxy answered 503 for " + kHost + "; failing open"), answered503);
    EXPECT_EQ(logs.count("failing open"), originReceived.size());
    EXPECT_LE(logs.count("engine: routing proxy error for " + kHost + ": "), dropped);
    // Each behaviour of the routing proxy really happened, many times.
    EXPECT_GT(routerAnswered.size(), static_cast<std::size_t>(kRequests / 5));
    EXPECT_GT(answered503, static_cast<std::size_t>(kRequests / 5));
    EXPECT_GT(dropped, static_cast<std::size_t>(kRequests / 5));
}

// ---- The long soak -----------------------------------------------------------------------------
//
// Mixed traffic for a set time (VERDAQUIN_SOAK_SECONDS; skipped when unset, CI runs it for two
// minutes, a developer for as long as they like) over 64 client connections at once: routed
// requests, direct requests (a path the rules pass through: they must reach the origin and never
// the routing proxy), spliced connections to a host that is not intercepted, and WebSocket
// sessions, bridged through the routing proxy's WebSocket side or tunnelled to the origin. The
// routing proxy changes its mind every second: it answers, it answers 503, or it refuses
// connections and cuts those it carries (RoutingFront puts both of its sides behind one base).
// Every answer and every echo is checked byte for byte, the engine's counters must tell the
// clients' story, the process's resident memory must stay flat after the warm-up, and every
// descriptor opened during the run must be closed after it.

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

const std::string kSpliceHost = "downloads.example.org";
const std::string kSocketHost = "claude.ai";
const std::string kRoutedTarget = "/v1/messages?soak=";
const std::string kDirectTarget = "/v1/direct?soak="; // api.anthropic.com passes it through
const std::string kBridgedPath = "/v1/sessions/ws";    // claude.ai routes it: bridged
const std::string kTunnelledPath = "/v1/sessions/other"; // passed through: tunnelled to the origin

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Bytes the allocator has handed out and not had back: unlike the resident size, blind to
// fragmentation and to freed memory the allocator keeps for reuse.
std::size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

struct LongSoak {
    std::chrono::steady_clock::time_point until;
    // Requests by who answered them.
    std::atomic<std::uint64_t> routed{0}, failedOpen{0}, direct{0}, spliced{0};
    // WebSocket sessions by who served them, those the routing proxy cut, and the messages echoed.
    std::atomic<std::uint64_t> bridgedSessions{0}, failedOpenSessions{0}, tunnelledSessions{0}, cutSessions{0};
    std::atomic<std::uint64_t> bridgedMessages{0}, failedOpenMessages{0}, tunnelledMessages{0};
    std::atomic<std::uint64_t> bytes{0}, nextId{0}, nextSession{0};
    std::atomic<int> clientsRunning{0};
    std::mutex mutex;
    std::vector<std::string> problems;
    std::uint64_t problemCount = 0;

    void problem(std::string text) {
        std::lock_guard<std::mutex> guard(mutex);
        ++problemCount;
        if (problems.size() < 20) problems.push_back(std::move(text));
    }
    bool over() const { return std::chrono::steady_clock::now() >= until; }
};

asio::awaitable<ssl::stream<tcp::socket>> openThroughProxy(std::uint16_t port, std::string host,
                                                           std::shared_ptr<ssl::context> tls) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    const std::string connect = "CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host + ":443\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(connect), asio::use_awaitable);
    std::string head;
    auto headBuffer = asio::dynamic_buffer(head);
    const std::size_t headSize = co_await asio::async_read_until(socket, headBuffer, "\r\n\r\n", asio::use_awaitable);
    if (head.rfind("HTTP/1.1 200", 0) != 0 || head.size() != headSize)
        throw std::runtime_error("CONNECT " + host + " answered: " + head.substr(0, 40));
    ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
    stream.set_verify_callback(ssl::host_name_verification(host));
    co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
    co_return stream;
}

enum class Traffic { routed, direct, spliced };

// One client connection sending requests until the time is up; a fresh connection every 50
// requests, so connection set-up and tear-down are soaked too. Routed requests may be answered
// by the routing proxy or, failed open, by the origin; direct and spliced ones by the origin only.
asio::awaitable<void> longClient(std::shared_ptr<LongSoak> soak, std::shared_ptr<ssl::context> tls, std::uint16_t port,
                                 Traffic traffic) {
    const std::string host = traffic == Traffic::spliced ? kSpliceHost : kHost;
    const std::string& target = traffic == Traffic::direct ? kDirectTarget : kRoutedTarget;
    while (!soak->over()) {
        auto opening = openThroughProxy(port, host, tls);
        auto stream = co_await std::move(opening);
        beast::flat_buffer buffer;
        for (int n = 0; n < 50 && !soak->over(); ++n) {
            // Spread over 0..199999 from the start (7919 is prime to 200000), so the answers come in
            // the same mix of sizes all through the run and memory can be compared across it.
            const int id = static_cast<int>(soak->nextId.fetch_add(1) * 7919 % 200000);
            const std::string body = bodyFor(id);
            const std::string digest = sha256(body);
            http::request<http::string_body> request{http::verb::post, target + std::to_string(id), 11};
            request.set(http::field::host, host);
            request.set("X-Soak-Id", std::to_string(id));
            request.set("X-Soak-Sha", digest);
            request.body() = body;
            request.prepare_payload();
            co_await http::async_write(stream, request, asio::use_awaitable);
            http::response_parser<http::string_body> parser;
            parser.body_limit(16 << 20);
            co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
            const std::string& text = parser.get().body();
            const std::string source = text.substr(0, text.find(' '));
            const bool sourceOK = traffic == Traffic::routed ? (source == "router" || source == "origin") : source == "origin";
            if (parser.get().result_int() != 200 || !sourceOK || text != answerFor(source, id, digest)) {
                soak->problem(host + " request " + target + std::to_string(id) + " answered " +
                              std::to_string(parser.get().result_int()) + ": " + text.substr(0, 80));
            } else if (traffic == Traffic::spliced) {
                ++soak->spliced;
            } else if (traffic == Traffic::direct) {
                ++soak->direct;
            } else {
                ++(source == "router" ? soak->routed : soak->failedOpen);
            }
            soak->bytes += body.size() + text.size();
            if (!parser.get().keep_alive()) {
                soak->problem(host + " request " + std::to_string(id) + " closed the connection");
                break;
            }
        }
        boost::system::error_code ignored;
        stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        stream.next_layer().close(ignored);
    }
}

// Message `index` of WebSocket session `session`: text and binary in turn, 1 B to 200 KiB.
// Text is upper-case letters, digits and punctuation, so it never reads as one of the routing
// proxy's lower-case commands ("hold", "drop", "close ...").
struct SoakMessage {
    bool text = false;
    std::string data;
};

SoakMessage messageFor(std::uint64_t session, int index) {
    static constexpr std::size_t sizes[] = {1, 2, 125, 126, 127, 1000, 4096, 65535, 65536, 65537, 100003, 204800};
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:!?-_+=*/()[]{}<>@#";
    SoakMessage message;
    message.text = index % 2 == 0;
    const std::size_t size = sizes[(session * 7 + static_cast<std::uint64_t>(index) * 5) % std::size(sizes)];
    message.data.resize(size);
    std::uint64_t x = 0x9E3779B97F4A7C15ull * (session * 131 + static_cast<std::uint64_t>(index) + 1);
    for (char& c : message.data) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = message.text ? letters[x % (sizeof letters - 1)] : static_cast<char>(x & 0xff);
    }
    return message;
}

std::string describe(const boost::system::error_code& ec) { return ec.message() + " (" + ec.category().name() + ")"; }

// Whether an operation that ended with `ec` had received the server's close frame. The engine
// ends a WebSocket's client connection without a TLS close_notify once the close frames are
// exchanged (they already tell a complete end from a cut), so Beast's TLS teardown after them
// reports the stream truncated instead of the close: then the close reason it received tells.
bool closeReceived(const boost::system::error_code& ec, const websocket::stream<ssl::stream<tcp::socket>>& ws) {
    if (ec == websocket::error::closed) return true;
    return ec == ssl::error::stream_truncated && ws.reason().code != websocket::close_code::none;
}

// One WebSocket client: sessions one after another until the time is up, each a handshake
// through the proxy, several messages whose echoes are checked byte for byte, and a clean close.
// On the bridged path the 101 may come from the routing proxy or, failed open, from the origin
// (its answer carries X-Origin); the origin greets with "hello" and echoes "echo:" + message, the
// routing proxy echoes each message as it is. A bridged session whose routing proxy connection is
// cut must end with the engine's close 1011; anything else is a problem.
asio::awaitable<void> socketClient(std::shared_ptr<LongSoak> soak, std::shared_ptr<ssl::context> tls,
                                   std::uint16_t port, bool bridgedPath) {
    const std::string& path = bridgedPath ? kBridgedPath : kTunnelledPath;
    while (!soak->over()) {
        const std::uint64_t session = soak->nextSession.fetch_add(1);
        auto opening = openThroughProxy(port, kSocketHost, tls);
        auto stream = co_await std::move(opening);
        websocket::stream<ssl::stream<tcp::socket>> ws(std::move(stream));
        ws.read_message_max(1 << 20);
        websocket::response_type answer;
        auto handshaking = ws.async_handshake(answer, kSocketHost, path, asio::use_awaitable);
        co_await std::move(handshaking);
        const bool fromOrigin = answer["X-Origin"] == "test-websocket-origin";
        const std::string where = kSocketHost + path + " session " + std::to_string(session) +
                                  (fromOrigin ? " (origin)" : " (routing proxy)");
        if (!bridgedPath && !fromOrigin) {
            soak->problem(where + ": a tunnelled path was answered by the routing proxy");
            co_return;
        }
        if (fromOrigin) {
            beast::flat_buffer greeting;
            auto reading = ws.async_read(greeting, asio::use_awaitable);
            co_await std::move(reading);
            if (!ws.got_text() || beast::buffers_to_string(greeting.data()) != "hello") {
                soak->problem(where + ": greeted with " + beast::buffers_to_string(greeting.data()).substr(0, 40));
                co_return;
            }
        }

        const int count = 3 + static_cast<int>(session % 6);
        int echoed = 0;
        bool cut = false;
        for (int i = 0; i < count; ++i) {
            const SoakMessage message = messageFor(session, i);
            ws.text(message.text);
            auto writing = ws.async_write(asio::buffer(message.data), asio::as_tuple(asio::use_awaitable));
            auto [writeError, written] = co_await std::move(writing);
            (void)written;
            beast::flat_buffer reply;
            boost::system::error_code readError = writeError;
            if (!writeError) {
                auto reading = ws.async_read(reply, asio::as_tuple(asio::use_awaitable));
                auto [error, read] = co_await std::move(reading);
                (void)read;
                readError = error;
            }
            if (readError && closeReceived(readError, ws) && !fromOrigin && ws.reason().code == 1011) {
                cut = true;
                break;
            }
            if (readError) {
                soak->problem(where + " message " + std::to_string(i) + ": " + describe(readError) +
                              (closeReceived(readError, ws)
                                   ? ", close " + std::to_string(ws.reason().code) + " " +
                                         std::string(ws.reason().reason.data(), ws.reason().reason.size())
                                   : std::string()));
                co_return;
            }
            const std::string expected = fromOrigin ? "echo:" + message.data : message.data;
            const std::string got = beast::buffers_to_string(reply.data());
            if (ws.got_text() != message.text || got != expected) {
                soak->problem(where + " message " + std::to_string(i) + " (" + std::to_string(message.data.size()) +
                              " B, " + (message.text ? "text" : "binary") + ") echoed as " +
                              std::to_string(got.size()) + " B " + (ws.got_text() ? "text" : "binary"));
                co_return;
            }
            ++echoed;
            soak->bytes += message.data.size() + got.size();
        }
        if (!cut) {
            auto closing = ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
            auto [closeError] = co_await std::move(closing);
            // Whoever served the session answers the client's close with the same code, unless the
            // routing proxy's connection was cut meanwhile: then the engine's answer is its 1011.
            const bool answered = !closeError || closeReceived(closeError, ws);
            const auto code = ws.reason().code;
            if (answered && code == 1011 && !fromOrigin) {
                cut = true;
            } else if (!answered || code != websocket::close_code::normal) {
                soak->problem(where + ": closing: " + describe(closeError) + ", close " + std::to_string(code) + " " +
                              std::string(ws.reason().reason.data(), ws.reason().reason.size()));
                co_return;
            }
        }
        if (cut) {
            ++soak->cutSessions;
            boost::system::error_code ignored;
            beast::get_lowest_layer(ws).close(ignored);
        }
        auto& sessions = !fromOrigin ? soak->bridgedSessions : bridgedPath ? soak->failedOpenSessions : soak->tunnelledSessions;
        auto& messages = !fromOrigin ? soak->bridgedMessages : bridgedPath ? soak->failedOpenMessages : soak->tunnelledMessages;
        ++sessions;
        messages += static_cast<std::uint64_t>(echoed);
    }
}

struct LongDone {
    std::shared_ptr<LongSoak> soak;
    void operator()(std::exception_ptr error) const {
        --soak->clientsRunning;
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            soak->problem(std::string("a client connection failed: ") + e.what());
        }
    }
};

// Turns the routing proxy through its three moods, `period` each, until stopped: answering (the
// HTTP side answers, `answering` is true; the WebSocket side accepts), refusing (the front refuses
// connects and cuts what it carries), answering 503 (both sides). Refusing comes straight after
// answering, so that it finds bridged sessions and routed requests under way to cut.
class Flapper {
public:
    enum Phase { answering, refusing, busy };

    Flapper(RoutingFront& front, FakeWebSocketRoutingProxy& sockets, std::atomic<bool>& answering,
            std::chrono::milliseconds period)
        : front_(front), sockets_(sockets), answering_(answering), period_(period) {
        thread_ = std::thread([this] { run(); });
    }
    ~Flapper() { stop(); }

    std::size_t phases(Phase phase) const { return phases_[phase].load(); }

    void stop() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (int turn = 0;; ++turn) {
            const Phase phase = static_cast<Phase>(turn % 3);
            switch (phase) {
            case answering:
                answering_ = true;
                sockets_.setAnswer(FakeWebSocketRoutingProxy::Answer::accepting());
                break;
            case refusing:
                front_.refuse(true);
                break;
            case busy:
                answering_ = false;
                sockets_.setAnswer(FakeWebSocketRoutingProxy::Answer::refusing(503));
                front_.refuse(false);
                break;
            }
            ++phases_[phase];
            if (wake_.wait_for(lock, period_, [this] { return stopping_; })) break;
        }
        front_.refuse(false);
    }

    RoutingFront& front_;
    FakeWebSocketRoutingProxy& sockets_;
    std::atomic<bool>& answering_;
    const std::chrono::milliseconds period_;
    std::atomic<std::size_t> phases_[3] = {};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace

TEST(RoutingSoakTest, MixedTrafficForASetTimeLosesNothingAndLeaksNothing) {
    const char* setting = std::getenv("VERDAQUIN_SOAK_SECONDS");
    if (!setting || std::atoi(setting) <= 0) GTEST_SKIP() << "set VERDAQUIN_SOAK_SECONDS to run the long soak";
    const auto duration = std::chrono::seconds(std::atoi(setting));
    // 64 client connections at once.
    constexpr int kRouted = 20, kDirect = 8, kSpliced = 12, kBridged = 16, kTunnelled = 8;
    static_assert(kRouted + kDirect + kSpliced + kBridged + kTunnelled == 64);

    TempDir dir;
    TestCA originCA;
    const std::string originCAFile = (dir.path() / "origin-ca.pem").string();
    originCA.writeCA(originCAFile);

    // What the servers saw, counted (nothing kept: a long run would grow with every request).
    std::atomic<std::uint64_t> routerAnswered{0}, routerBusy{0}, routerWrong{0}, originRequests{0}, originWrong{0};
    std::atomic<bool> routerAnswers{true};
    FakeRoutingProxy router([&](const RecordedRequest& request, ResponseWriter& writer) {
        const Received r = inspect(request, "/" + kHost + kRoutedTarget);
        if (!r.intact) {
            ++routerWrong; // damaged, or a request the rules send direct
            writer.respond(Response::text(400, "damaged or misrouted: " + request.target.substr(0, 60)));
            return;
        }
        if (!routerAnswers) {
            ++routerBusy;
            writer.respond(Response::text(503, "busy"));
            return;
        }
        ++routerAnswered;
        const std::string answer = answerFor("router", r.id, sha256(request.body));
        if (r.id % 5 != 0) {
            writer.respond(Response::text(200, answer));
            return;
        }
        // The long answers come in two pieces a moment apart, so the routing proxy starts refusing
        // while some are under way (the front lets those finish).
        const std::string_view text(answer);
        writer.head(200, {{"Content-Type", "text/plain"}}, text.size());
        writer.body(text.substr(0, text.size() / 2));
        writer.sleep(20ms);
        writer.body(text.substr(text.size() / 2));
    });
    FakeWebSocketRoutingProxy routerSockets;
    RoutingFront front(router.port(), routerSockets.port());
    TestHTTPServer origin(originCA.serverContext({kHost, kSpliceHost}), [&](const RecordedRequest& request) {
        const bool direct = request.target.rfind(kDirectTarget, 0) == 0;
        const Received r = inspect(request, direct ? kDirectTarget : kRoutedTarget);
        if (!r.intact) {
            ++originWrong;
            return Response::text(400, "damaged");
        }
        ++originRequests;
        return Response::text(200, answerFor("origin", r.id, sha256(request.body)));
    });
    TestWebSocketServer originSockets(originCA.serverContext({kSocketHost}));
    std::unique_ptr<Flapper> flapper;

    router.keepRequests(false);
    origin.keepRequests(false);
    routerSockets.keepRecords(false);
    originSockets.keepRecords(false);

    const std::size_t descriptorsBefore = openDescriptors();
    {
        EngineConfiguration configuration(dir.path() / "state", front.base());
        configuration.refreshesRules = false;
        configuration.extraCAFiles = {originCAFile};
        configuration.connectTo = {origin.connectTo(kHost), origin.connectTo(kSpliceHost),
                                   originSockets.connectTo(kSocketHost)};
        auto engine = InterceptEngine::create(configuration);
        engine->setSession(DeviceSession{
            boost::urls::url("https://" + std::string(Endpoints::productionPlatformHost) + "/api/us1/"), "us1",
            "user@example.com", "refresh-secret", "device-token-1",
            std::chrono::system_clock::now() + std::chrono::hours(24 * 365)});
        const auto port = static_cast<std::uint16_t>(engine->start());

        // Off the terminal, and not captured either: a capture keeps every line for the whole run.
        log::setQuiet(true);
        auto proxyTLS = std::make_shared<ssl::context>(ssl::context::tls_client);
        proxyTLS->load_verify_file((dir.path() / "state" / "ca-cert.pem").string());
        proxyTLS->set_verify_mode(ssl::verify_peer);
        auto originTLS = std::make_shared<ssl::context>(ssl::context::tls_client);
        originTLS->load_verify_file(originCAFile);
        originTLS->set_verify_mode(ssl::verify_peer);

        flapper = std::make_unique<Flapper>(front, routerSockets, routerAnswers, 1000ms);
        auto soak = std::make_shared<LongSoak>();
        soak->until = std::chrono::steady_clock::now() + duration;
        asio::io_context io;
        auto spawn = [&](asio::awaitable<void> client) {
            ++soak->clientsRunning;
            asio::co_spawn(io, std::move(client), LongDone{soak});
        };
        for (int i = 0; i < kRouted; ++i) spawn(longClient(soak, proxyTLS, port, Traffic::routed));
        for (int i = 0; i < kDirect; ++i) spawn(longClient(soak, proxyTLS, port, Traffic::direct));
        for (int i = 0; i < kSpliced; ++i) spawn(longClient(soak, originTLS, port, Traffic::spliced));
        for (int i = 0; i < kBridged; ++i) spawn(socketClient(soak, proxyTLS, port, true));
        for (int i = 0; i < kTunnelled; ++i) spawn(socketClient(soak, proxyTLS, port, false));

        // Memory is sampled a tenth of the way in (warm-up done) and at the end; the heap in use,
        // which goes down with the traffic, a tenth of the way in and shortly before the time is up.
        const long rssStart = residentKiB();
        io.run_for(duration / 10);
        const long rssWarm = residentKiB();
        const std::size_t heapWarm = heapInUse();
        const std::uint64_t warmRequests = soak->routed + soak->failedOpen + soak->direct + soak->spliced;
        io.run_for(duration - duration / 10 - duration / 20);
        const std::size_t heapLate = heapInUse();
        io.run_for(duration / 20 + 60s);
        const long rssEnd = residentKiB();
        flapper->stop();
        log::setQuiet(false);
        const EngineStats::Snapshot stats = engine->stats().snapshot();
        engine->stop();

        for (const auto& p : soak->problems) ADD_FAILURE() << p;
        EXPECT_EQ(soak->problemCount, 0u);
        EXPECT_EQ(soak->clientsRunning.load(), 0) << "clients still running a minute after the time was up";

        const auto u = [](const std::atomic<std::uint64_t>& n) { return static_cast<unsigned long long>(n.load()); };
        const RoutingFront::Counts cuts = front.counts();
        std::printf("[ figures  ] %lld s, 64 connections: requests routed %llu, failed open %llu, direct %llu, "
                    "spliced %llu; %.1f MB moved\n",
                    static_cast<long long>(duration.count()), u(soak->routed), u(soak->failedOpen), u(soak->direct),
                    u(soak->spliced), soak->bytes.load() / 1e6);
        std::printf("[ figures  ] WebSocket sessions (messages): bridged %llu (%llu), failed open %llu (%llu), "
                    "tunnelled %llu (%llu); bridged sessions cut by the routing proxy %llu\n",
                    u(soak->bridgedSessions), u(soak->bridgedMessages), u(soak->failedOpenSessions),
                    u(soak->failedOpenMessages), u(soak->tunnelledSessions), u(soak->tunnelledMessages),
                    u(soak->cutSessions));
        std::printf("[ figures  ] routing proxy: %zu answering, %zu refusing, %zu busy phases; HTTP answered %llu, "
                    "503 %llu; WebSocket accepted %zu of %zu; front cut %zu HTTP (%zu after their answer) and %zu "
                    "WebSocket connections\n",
                    flapper->phases(Flapper::answering), flapper->phases(Flapper::refusing),
                    flapper->phases(Flapper::busy), u(routerAnswered), u(routerBusy), routerSockets.acceptedCount(),
                    routerSockets.handshakeCount(), cuts.httpCut, cuts.httpCutAfterAnswer, cuts.webSocketCut);
        std::printf("[ figures  ] engine counters: routed %lld, failed open %lld, direct %lld, errors %lld; "
                    "resident %ld KiB at start, %ld KiB after warm-up (%llu requests), %ld KiB at the end; heap "
                    "in use %zu KiB after warm-up, %zu KiB near the end\n",
                    static_cast<long long>(stats.routed), static_cast<long long>(stats.failOpen),
                    static_cast<long long>(stats.direct), static_cast<long long>(stats.errors), rssStart, rssWarm,
                    static_cast<unsigned long long>(warmRequests), rssEnd, heapWarm / 1024, heapLate / 1024);

        // Every kind of traffic and every mood of the routing proxy really happened.
        EXPECT_GT(soak->routed.load(), 0u);
        EXPECT_GT(soak->failedOpen.load(), 0u);
        EXPECT_GT(soak->direct.load(), 0u);
        EXPECT_GT(soak->spliced.load(), 0u);
        EXPECT_GT(soak->bridgedSessions.load(), 0u);
        EXPECT_GT(soak->failedOpenSessions.load(), 0u);
        EXPECT_GT(soak->tunnelledSessions.load(), 0u);
        EXPECT_GT(routerBusy.load(), 0u);
        EXPECT_GT(routerSockets.handshakeCount(), routerSockets.acceptedCount()) << "no WebSocket refused with 503";
        EXPECT_GT(cuts.refusals, 0u);
        // Nothing arrived damaged anywhere, and nothing the rules send direct reached the routing proxy.
        EXPECT_EQ(routerWrong.load(), 0u);
        EXPECT_EQ(originWrong.load(), 0u);
        // The origin saw each request and session the clients had answered by it, once.
        EXPECT_EQ(originRequests.load(), soak->failedOpen + soak->direct + soak->spliced);
        EXPECT_EQ(originSockets.handshakeCount(), soak->failedOpenSessions + soak->tunnelledSessions);
        EXPECT_EQ(originSockets.messageCount(), soak->failedOpenMessages + soak->tunnelledMessages);
        // A session the clients saw cut was a routing-proxy connection the front cut.
        EXPECT_LE(soak->cutSessions.load(), cuts.webSocketCut);
        // The engine's counters tell the same story: bridged sessions count as routed, a failed-open
        // one as failed open and direct, a tunnelled one as direct. Cuts and refusals are failures
        // of the routing proxy, failed open, never errors.
        EXPECT_EQ(stats.routed, static_cast<std::int64_t>(soak->routed + soak->bridgedSessions));
        EXPECT_EQ(stats.failOpen, static_cast<std::int64_t>(soak->failedOpen + soak->failedOpenSessions));
        EXPECT_EQ(stats.direct, static_cast<std::int64_t>(soak->failedOpen + soak->direct + soak->failedOpenSessions +
                                                          soak->tunnelledSessions));
        EXPECT_EQ(stats.errors, 0);
#ifndef VERDAQUIN_SANITIZED
        // Flat: what the warm-up reached plus a margin for allocator slack, not growth with time.
        // (Under AddressSanitizer freed memory waits in its quarantine: only the release build
        // measures the bounds.) The heap in use goes up and down by a few MiB with the traffic of
        // the moment, but beyond that it must not grow at all.
        EXPECT_LT(rssEnd, rssWarm + rssWarm / 4 + 16 * 1024) << "resident memory grew after the warm-up";
        EXPECT_LT(heapLate, heapWarm + heapWarm / 2 + 8 * 1024 * 1024) << "heap in use grew after the warm-up";
#endif
    }
    flapper.reset();
    front.stop();
    router.stop();
    routerSockets.stop();
    origin.stop();
    originSockets.stop();
    const std::size_t descriptorsAfter = openDescriptors();
    std::printf("[ figures  ] descriptors: %zu before, %zu after\n", descriptorsBefore, descriptorsAfter);
    EXPECT_LE(descriptorsAfter, descriptorsBefore);
}
