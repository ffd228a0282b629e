// verdaquin-wsbench: WebSocket echo through the proxy, measured side by side in one run. It makes
// a throw-away CA, starts one TLS WebSocket echo server on 127.0.0.1 and the verdaquin binary of
// this build tree as a child (signed in, its routing proxy being that same echo server under
// another name), and drives the same echo three ways, round after round:
//   direct   straight to the echo server;
//   tunnel   through the proxy on a path the rules send direct (the WebSocket direct tunnel);
//   bridged  through the proxy on a routed path (the bridge to the routing proxy's WebSocket).
// For small and 64 KiB messages it measures the round trip of one message at a time (p50, p99)
// and the echo rate with a window of messages in flight, and prints each figure with its ratio to
// the tunnel and to direct, then PASS/MISS against the targets. Quote the ratios: the machines
// are shared and noisy. Only loopback is used; the child and its files are removed at the end.
//
// Threads: the client is one io_context on the main thread, the echo server one loop thread.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <openssl/ssl.h>

#include "VerdaquinCore/HTTPClient/BackgroundTask.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestCA.hpp"

#ifndef VERDAQUIN_BINARY
#define VERDAQUIN_BINARY "verdaquin"
#endif

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using WebSocket = websocket::stream<asio::ssl::stream<tcp::socket>>;
using namespace std::chrono_literals;

namespace {

constexpr const char* kHost = "claude.ai";
constexpr const char* kRouterHost = "router.verdaquin.test";
// The built-in rules route this path as a WebSocket; the other one goes direct.
constexpr const char* kRoutedPath = "/v1/sessions/ws";
constexpr const char* kDirectPath = "/v1/sessions/echo";

// ---------------------------------------------------------------------------------------------
// The echo server: every message comes back as it came, text or binary.

asio::awaitable<void> echoSession(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls) {
    socket.set_option(tcp::no_delay(true));
    WebSocket ws(std::move(socket), *tls);
    auto [tlsError] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                               asio::as_tuple(asio::use_awaitable));
    if (tlsError) co_return;
    ws.read_message_max(64 * 1024 * 1024);
    ws.auto_fragment(false);
    auto [acceptError] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (acceptError) co_return;
    beast::flat_buffer buffer;
    for (;;) {
        auto [readError, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (readError) co_return;
        ws.text(ws.got_text());
        auto [writeError, written] = co_await ws.async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
        (void)n;
        (void)written;
        if (writeError) co_return;
        buffer.consume(buffer.size());
    }
}

asio::awaitable<void> acceptEchoes(tcp::acceptor* acceptor, std::shared_ptr<asio::ssl::context> tls) {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        verdaquin::startBackgroundTask(acceptor->get_executor(), echoSession(std::move(socket), tls), "echo session");
    }
}

struct EchoServer {
    asio::io_context io{1};
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
    std::thread thread;

    explicit EchoServer(std::shared_ptr<asio::ssl::context> tls) {
        verdaquin::startBackgroundTask(io.get_executor(), acceptEchoes(&acceptor, std::move(tls)), "echo accept loop");
        thread = std::thread([this] { io.run(); });
    }
    ~EchoServer() {
        io.stop();
        thread.join();
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// ---------------------------------------------------------------------------------------------
// The client.

enum class Mode { direct, tunnel, bridged };
constexpr Mode kModes[] = {Mode::direct, Mode::tunnel, Mode::bridged};

struct Setup {
    std::uint16_t echoPort = 0;
    std::uint16_t proxyPort = 0;
    std::shared_ptr<asio::ssl::context> trustEcho;  // the test CA
    std::shared_ptr<asio::ssl::context> trustProxy; // the proxy's root
};

asio::awaitable<std::unique_ptr<WebSocket>> openSocket(Setup setup, Mode mode) {
    auto executor = co_await asio::this_coro::executor;
    const bool proxied = mode != Mode::direct;
    auto ws = std::make_unique<WebSocket>(executor, proxied ? *setup.trustProxy : *setup.trustEcho);
    auto& socket = beast::get_lowest_layer(*ws);
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                                proxied ? setup.proxyPort : setup.echoPort),
                                  asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    if (proxied) {
        const std::string connect = std::string("CONNECT ") + kHost + ":443 HTTP/1.1\r\nHost: " + kHost + ":443\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(connect), asio::use_awaitable);
        std::string answer;
        co_await asio::async_read_until(socket, asio::dynamic_buffer(answer), "\r\n\r\n", asio::use_awaitable);
        if (answer.rfind("HTTP/1.1 200", 0) != 0) throw std::runtime_error("CONNECT answered " + answer);
    }
    auto& tls = ws->next_layer();
    SSL_set_tlsext_host_name(tls.native_handle(), kHost);
    tls.set_verify_mode(asio::ssl::verify_peer);
    tls.set_verify_callback(asio::ssl::host_name_verification(kHost));
    co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    ws->read_message_max(64 * 1024 * 1024);
    ws->auto_fragment(false);
    ws->binary(true);
    co_await ws->async_handshake(kHost, mode == Mode::bridged ? kRoutedPath : kDirectPath, asio::use_awaitable);
    co_return ws;
}

struct Figures {
    std::vector<std::int64_t> roundTrips; // ns
    std::uint64_t echoed = 0;
    double seconds = 0;

    double percentileMicros(double p) const {
        if (roundTrips.empty()) return 0;
        auto sorted = roundTrips;
        std::sort(sorted.begin(), sorted.end());
        const auto index = static_cast<std::size_t>(p / 100 * static_cast<double>(sorted.size() - 1));
        return static_cast<double>(sorted[index]) / 1000;
    }
    double rate() const { return seconds > 0 ? static_cast<double>(echoed) / seconds : 0; }
};

// One message at a time: each round trip is a sample.
asio::awaitable<void> measureRoundTrips(WebSocket* ws, std::size_t size, std::chrono::milliseconds window,
                                        Figures* figures) {
    const std::string payload(size, 'r');
    beast::flat_buffer buffer;
    const auto end = Clock::now() + window;
    while (Clock::now() < end) {
        const auto start = Clock::now();
        co_await ws->async_write(asio::buffer(payload), asio::use_awaitable);
        co_await ws->async_read(buffer, asio::use_awaitable);
        figures->roundTrips.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
        if (buffer.size() != size) throw std::runtime_error("echo of the wrong size");
        buffer.consume(buffer.size());
    }
}

// A window of messages in flight: the writer keeps it full, the reader counts echoes.
struct Pipeline {
    explicit Pipeline(asio::any_io_executor executor) : changed(executor, Clock::time_point::max()) {}
    asio::steady_timer changed;
    std::size_t inFlight = 0;
    bool writing = true;
};

asio::awaitable<void> pipelineWriter(WebSocket* ws, Pipeline* state, std::size_t size, std::size_t depth,
                                     Clock::time_point end) {
    const std::string payload(size, 'w');
    while (Clock::now() < end) {
        while (state->inFlight >= depth)
            co_await state->changed.async_wait(asio::as_tuple(asio::use_awaitable));
        ++state->inFlight;
        co_await ws->async_write(asio::buffer(payload), asio::use_awaitable);
    }
    state->writing = false;
}

asio::awaitable<void> pipelineReader(WebSocket* ws, Pipeline* state, Clock::time_point end, Figures* figures) {
    beast::flat_buffer buffer;
    const auto start = Clock::now();
    while (state->writing || state->inFlight > 0) {
        co_await ws->async_read(buffer, asio::use_awaitable);
        buffer.consume(buffer.size());
        --state->inFlight;
        if (Clock::now() < end) ++figures->echoed;
        state->changed.cancel();
    }
    figures->seconds += std::chrono::duration<double>(std::min(Clock::now(), end) - start).count();
}

asio::awaitable<void> measureRate(WebSocket* ws, std::size_t size, std::size_t depth, std::chrono::milliseconds window,
                                  Figures* figures) {
    using namespace asio::experimental::awaitable_operators;
    Pipeline state(co_await asio::this_coro::executor);
    const auto end = Clock::now() + window;
    co_await (pipelineWriter(ws, &state, size, depth, end) && pipelineReader(ws, &state, end, figures));
}

struct Options {
    std::string proxyBinary = VERDAQUIN_BINARY;
    double seconds = 1;
    int rounds = 3;
    std::size_t depth = 32;
};

struct Results {
    // [mode][size index]
    Figures roundTrip[3][2];
    Figures rate[3][2];
};

constexpr std::size_t kSizes[] = {32, 64 * 1024};

asio::awaitable<void> measureAll(Setup setup, Options options, Results* results) {
    const auto window = std::chrono::milliseconds(static_cast<long>(options.seconds * 1000));
    // Warm-up: TLS sessions, the proxy's leaf certificate, the routing proxy's socket path.
    for (Mode mode : kModes) {
        auto ws = co_await openSocket(setup, mode);
        Figures ignored;
        co_await measureRoundTrips(ws.get(), 1024, 200ms, &ignored);
        co_await ws->async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    }
    for (int round = 0; round < options.rounds; ++round) {
        for (std::size_t s = 0; s < 2; ++s) {
            for (Mode mode : kModes) {
                const auto m = static_cast<std::size_t>(mode);
                auto ws = co_await openSocket(setup, mode);
                co_await measureRoundTrips(ws.get(), kSizes[s], window, &results->roundTrip[m][s]);
                co_await measureRate(ws.get(), kSizes[s], options.depth, window, &results->rate[m][s]);
                co_await ws->async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
            }
        }
    }
}

std::string withRatios(double value, double tunnel, double direct, const char* pattern) {
    char text[96];
    std::snprintf(text, sizeof text, pattern, value);
    std::string out = text;
    if (tunnel > 0 && direct > 0) {
        std::snprintf(text, sizeof text, " (%.2f t, %.2f d)", value / tunnel, value / direct);
        out += text;
    }
    return out;
}

void writeSession(const std::filesystem::path& stateDir) {
    std::filesystem::create_directories(stateDir);
    std::ofstream out(stateDir / "session.json");
    out << "{\"apiBase\":\"https:\\/\\/platform.verdaquin.ai\\/api\\/us1\\/\",\"email\":\"bench@example.com\","
           "\"refreshCredential\":\"bench-refresh\",\"region\":\"us1\",\"token\":\"bench-token\","
           "\"tokenExpiresAt\":\"2099-01-01T00:00:00Z\"}";
    out.close();
    std::filesystem::permissions(stateDir / "session.json",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

std::shared_ptr<asio::ssl::context> trusting(const std::filesystem::path& caFile) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    context->load_verify_file(caFile.string());
    return context;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app{"verdaquin-wsbench: WebSocket echo direct, through the direct tunnel and bridged, side by side"};
    app.add_option("--proxy-binary", options.proxyBinary, "the verdaquin binary to measure");
    app.add_option("--seconds", options.seconds, "measuring window of each figure in each round")->check(CLI::PositiveNumber);
    app.add_option("--rounds", options.rounds, "rounds, each measuring every mode in turn")->check(CLI::PositiveNumber);
    app.add_option("--depth", options.depth, "messages in flight for the rate")->check(CLI::PositiveNumber);
    CLI11_PARSE(app, argc, argv);
    std::signal(SIGPIPE, SIG_IGN);

    verdaquin::test::TempDir dir;
    verdaquin::test::TestCA ca;
    const auto caFile = dir.path() / "ca.pem";
    ca.writeCA(caFile);
    EchoServer echo(ca.serverContext({kHost, kRouterHost}));
    const auto stateDir = dir.path() / "state";
    writeSession(stateDir);

    const std::string port = std::to_string(echo.port());
    verdaquin::test::ChildProcess proxy({options.proxyBinary, "run", "--state-dir", stateDir.string(), "--listen",
                                         "127.0.0.1:0", "--ca-file", caFile.string(), "--connect-to",
                                         std::string(kHost) + ":443:127.0.0.1:" + port, "--connect-to",
                                         std::string(kRouterHost) + ":443:127.0.0.1:" + port, "--proxy-base",
                                         std::string("https://") + kRouterHost + "/", "--no-rules-refresh"});
    const auto line = proxy.waitForOutput("engine listening on 127.0.0.1:", 20s);
    if (!line) {
        std::cerr << "verdaquin-wsbench: the proxy did not start:\n" << proxy.output();
        return 1;
    }
    Setup setup;
    setup.echoPort = echo.port();
    setup.proxyPort = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
    setup.trustEcho = trusting(caFile);
    setup.trustProxy = trusting(stateDir / "ca-cert.pem");

    Results results;
    asio::io_context client{1};
    auto done = asio::co_spawn(client, measureAll(setup, options, &results), asio::use_future);
    client.run();
    try {
        done.get();
    } catch (const std::exception& e) {
        std::cerr << "verdaquin-wsbench: " << e.what() << "\n" << proxy.output();
        return 1;
    }
    const bool bridgedForSure = proxy.output().find("routing proxy WebSocket failed") == std::string::npos;
    proxy.signal(SIGTERM);
    proxy.wait(10s);
    if (!bridgedForSure) {
        std::cerr << "verdaquin-wsbench: the routed path failed open, so nothing was bridged:\n" << proxy.output();
        return 1;
    }

    std::printf("WebSocket echo, %d rounds of %.1f s per figure, %zu in flight for the rate; "
                "(t, d) = ratio to tunnel, to direct\n",
                options.rounds, options.seconds, options.depth);
    std::printf("%-26s%26s%26s%26s\n", "", "direct", "tunnel", "bridged");
    const std::size_t t = static_cast<std::size_t>(Mode::tunnel), d = static_cast<std::size_t>(Mode::direct);
    for (std::size_t s = 0; s < 2; ++s) {
        const std::string size = s == 0 ? "32 B" : "64 KiB";
        struct Row {
            std::string label;
            double (*value)(const Results&, std::size_t, std::size_t);
            const char* pattern;
        };
        const Row rows[] = {
            {size + " round trip p50 us", [](const Results& r, std::size_t m, std::size_t z) { return r.roundTrip[m][z].percentileMicros(50); }, "%.0f"},
            {size + " round trip p99 us", [](const Results& r, std::size_t m, std::size_t z) { return r.roundTrip[m][z].percentileMicros(99); }, "%.0f"},
            {size + " echoes/s", [](const Results& r, std::size_t m, std::size_t z) { return r.rate[m][z].rate(); }, "%.0f"},
        };
        for (const auto& row : rows) {
            std::printf("%-26s", row.label.c_str());
            for (Mode mode : kModes) {
                const auto m = static_cast<std::size_t>(mode);
                const double value = row.value(results, m, s);
                const std::string text = mode == Mode::direct ? withRatios(value, 0, 0, row.pattern)
                                         : mode == Mode::tunnel
                                             ? withRatios(value, 0, 0, row.pattern) + " (" +
                                                   std::to_string(value / row.value(results, d, s)).substr(0, 4) + " d)"
                                             : withRatios(value, row.value(results, t, s), row.value(results, d, s),
                                                          row.pattern);
                std::printf("%26s", text.c_str());
            }
            std::printf("\n");
        }
    }

    const std::size_t b = static_cast<std::size_t>(Mode::bridged);
    bool allMet = true;
    auto target = [&allMet](const std::string& what, bool met, double value, const char* unit) {
        allMet = allMet && met;
        std::printf("%s %-58s %.2f %s\n", met ? "PASS" : "MISS", what.c_str(), value, unit);
    };
    for (std::size_t s = 0; s < 2; ++s) {
        const double extra = (results.roundTrip[b][s].percentileMicros(50) - results.roundTrip[t][s].percentileMicros(50)) / 1000;
        target(std::string("bridged p50 within 0.5 ms of the tunnel, ") + (s == 0 ? "32 B" : "64 KiB"), extra <= 0.5,
               extra, "ms over");
    }
    const double rateRatio = results.rate[t][0].rate() > 0 ? results.rate[b][0].rate() / results.rate[t][0].rate() : 0;
    target("bridged small-message rate at least half the tunnel's", rateRatio >= 0.5, rateRatio, "of the tunnel's");
    return allMet ? 0 : 2;
}
