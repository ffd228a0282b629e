// Many routed requests at once while the routing proxy keeps changing its mind: it answers,
// answers 503 or drops the connection, in turn. Every request must get exactly one complete
// answer, every server must receive the bodies intact, and the engine's counters must agree with
// what the servers saw. The engine runs in process; 32 client connections run as coroutines on
// one test thread.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "VerdaquinCore/Account/Endpoints.hpp"
#include "VerdaquinCore/CertificateAuthority/CertificateFingerprint.hpp"
#include "VerdaquinCore/InterceptEngine/InterceptEngine.hpp"
#include "VerdaquinCore/Support/Log.hpp"
#include "tests/support/FakeRoutingProxy.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestCA.hpp"
#include "tests/support/TestHTTPServer.hpp"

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
    EXPECT_EQ(logs.count("engine: FEP 503 for " + kHost + "; failing open"), answered503);
    EXPECT_EQ(logs.count("failing open"), originReceived.size());
    EXPECT_LE(logs.count("engine: FEP error for " + kHost + ": "), dropped);
    // Each behaviour of the routing proxy really happened, many times.
    EXPECT_GT(routerAnswered.size(), static_cast<std::size_t>(kRequests / 5));
    EXPECT_GT(answered503, static_cast<std::size_t>(kRequests / 5));
    EXPECT_GT(dropped, static_cast<std::size_t>(kRequests / 5));
}

// ---- The long soak -----------------------------------------------------------------------------
//
// The same routed traffic for a set time (VERDAQUIN_SOAK_SECONDS; skipped when unset, CI runs it
// for two minutes, a developer for as long as they like) at 64 connections, alongside spliced
// connections to a host that is not intercepted. Every answer is checked against the digest of
// the body that was sent; the process's resident memory must stay flat after the warm-up, and
// every descriptor opened during the run must be closed after it.

namespace {

const std::string kSpliceHost = "downloads.example.org";

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

struct LongSoak {
    std::chrono::steady_clock::time_point until;
    std::atomic<std::uint64_t> routedOrDirect{0}, spliced{0}, bytes{0}, nextId{0};
    std::mutex mutex;
    std::vector<std::string> problems;

    void problem(std::string text) {
        std::lock_guard<std::mutex> guard(mutex);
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

// One client connection to `host`, sending requests until the time is up; a fresh connection
// every `perConnection` requests, so connection set-up and tear-down are soaked too.
asio::awaitable<void> longClient(std::shared_ptr<LongSoak> soak, std::shared_ptr<ssl::context> tls, std::uint16_t port,
                                 std::string host, std::string expectedSource) {
    const bool splice = host == kSpliceHost;
    while (!soak->over()) {
        auto opening = openThroughProxy(port, host, tls);
        auto stream = co_await std::move(opening);
        boost::beast::flat_buffer buffer;
        for (int n = 0; n < 50 && !soak->over(); ++n) {
            const int id = static_cast<int>(soak->nextId.fetch_add(1) % 1000000);
            const std::string body = bodyFor(id);
            const std::string digest = sha256(body);
            http::request<http::string_body> request{http::verb::post, "/v1/messages?soak=" + std::to_string(id), 11};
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
            const bool sourceOK = splice ? source == expectedSource : (source == "router" || source == "origin");
            if (parser.get().result_int() != 200 || !sourceOK || text != answerFor(source, id, digest))
                soak->problem(host + " request " + std::to_string(id) + " answered " +
                              std::to_string(parser.get().result_int()) + ": " + text.substr(0, 80));
            (splice ? soak->spliced : soak->routedOrDirect)++;
            soak->bytes += body.size() + text.size();
        }
        boost::system::error_code ignored;
        stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        stream.next_layer().close(ignored);
    }
}

struct LongDone {
    std::shared_ptr<LongSoak> soak;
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

TEST(RoutingSoakTest, MixedTrafficForASetTimeLosesNothingAndLeaksNothing) {
    const char* setting = std::getenv("VERDAQUIN_SOAK_SECONDS");
    if (!setting || std::atoi(setting) <= 0) GTEST_SKIP() << "set VERDAQUIN_SOAK_SECONDS to run the long soak";
    const auto duration = std::chrono::seconds(std::atoi(setting));
    constexpr int kRouted = 48, kSpliced = 16; // 64 connections at once

    TempDir dir;
    TestCA originCA;
    const std::string originCAFile = (dir.path() / "origin-ca.pem").string();
    originCA.writeCA(originCAFile);
    std::atomic<std::uint64_t> arrivals{0};
    FakeRoutingProxy router([&](const RecordedRequest& request) {
        const Received r = inspect(request, "/" + kHost + "/v1/messages?soak=");
        if (!r.intact) return Response::text(400, "damaged");
        switch (arrivals.fetch_add(1) % 3) {
        case 0:
            return Response::text(200, answerFor("router", r.id, sha256(request.body)));
        case 1:
            return Response::text(503, "busy");
        default:
            return Response::closeWithoutAnswer();
        }
    });
    TestHTTPServer origin(originCA.serverContext({kHost, kSpliceHost}), [&](const RecordedRequest& request) {
        const Received r = inspect(request, "/v1/messages?soak=");
        if (!r.intact) return Response::text(400, "damaged");
        return Response::text(200, answerFor("origin", r.id, sha256(request.body)));
    });

    router.keepRequests(false);
    origin.keepRequests(false);

    const std::size_t descriptorsBefore = openDescriptors();
    {
        EngineConfiguration configuration(dir.path() / "state", router.base());
        configuration.refreshesRules = false;
        configuration.extraCAFiles = {originCAFile};
        configuration.connectTo = {origin.connectTo(kHost), origin.connectTo(kSpliceHost)};
        auto engine = InterceptEngine::create(configuration);
        engine->setSession(DeviceSession{
            boost::urls::url("https://" + std::string(Endpoints::productionPlatformHost) + "/api/us1/"), "us1",
            "user@example.com", "refresh-secret", "device-token-1",
            std::chrono::system_clock::now() + std::chrono::hours(24 * 365)});
        const auto port = static_cast<std::uint16_t>(engine->start());

        log::Capture logs; // keeps the fail-open lines off the terminal
        log::setQuiet(true);
        auto proxyTLS = std::make_shared<ssl::context>(ssl::context::tls_client);
        proxyTLS->load_verify_file((dir.path() / "state" / "ca-cert.pem").string());
        proxyTLS->set_verify_mode(ssl::verify_peer);
        auto originTLS = std::make_shared<ssl::context>(ssl::context::tls_client);
        originTLS->load_verify_file(originCAFile);
        originTLS->set_verify_mode(ssl::verify_peer);

        auto soak = std::make_shared<LongSoak>();
        soak->until = std::chrono::steady_clock::now() + duration;
        asio::io_context io;
        for (int i = 0; i < kRouted; ++i) asio::co_spawn(io, longClient(soak, proxyTLS, port, kHost, ""), LongDone{soak});
        for (int i = 0; i < kSpliced; ++i)
            asio::co_spawn(io, longClient(soak, originTLS, port, kSpliceHost, "origin"), LongDone{soak});
        // Memory is sampled a tenth of the way in (warm-up done) and at the end.
        const long rssStart = residentKiB();
        io.run_for(duration / 10);
        const long rssWarm = residentKiB();
        const auto warmRequests = soak->routedOrDirect + soak->spliced;
        io.run_for(duration - duration / 10 + 60s);
        const long rssEnd = residentKiB();
        log::setQuiet(false);
        const EngineStats::Snapshot stats = engine->stats().snapshot();
        engine->stop();

        for (const auto& p : soak->problems) ADD_FAILURE() << p;
        std::printf("[ figures  ] %lld s, 64 connections: %llu routed or failed-open requests (routed %lld, failed open "
                    "%lld), %llu spliced, %.1f MB moved; resident %ld KiB at start, %ld KiB after warm-up (%llu "
                    "requests), %ld KiB at the end\n",
                    static_cast<long long>(duration.count()), static_cast<unsigned long long>(soak->routedOrDirect.load()),
                    static_cast<long long>(stats.routed), static_cast<long long>(stats.failOpen),
                    static_cast<unsigned long long>(soak->spliced.load()), soak->bytes.load() / 1e6, rssStart, rssWarm,
                    static_cast<unsigned long long>(warmRequests), rssEnd);
        EXPECT_GT(soak->routedOrDirect.load(), 0u);
        EXPECT_GT(soak->spliced.load(), 0u);
        EXPECT_GT(stats.routed, 0);
        EXPECT_GT(stats.failOpen, 0);
        EXPECT_EQ(stats.errors, 0);
        // Flat: what the warm-up reached plus a margin for allocator slack, not growth with time.
        EXPECT_LT(rssEnd, rssWarm + rssWarm / 4 + 16 * 1024) << "resident memory grew after the warm-up";
    }
    router.stop();
    origin.stop();
    const std::size_t descriptorsAfter = openDescriptors();
    std::printf("[ figures  ] descriptors: %zu before, %zu after\n", descriptorsBefore, descriptorsAfter);
    EXPECT_LE(descriptorsAfter, descriptorsBefore);
}
