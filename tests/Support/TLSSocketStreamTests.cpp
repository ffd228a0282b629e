// TLSSocketStream against itself over a loopback connection, with real certificates: bytes read
// before the handshake, a large transfer both ways at once, how the peer's ending reads, a
// cancelled read, and a refused certificate as both ends report it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>

#include "VerdaquinCore/Support/TLSSocketStream.hpp"
#include "tests/support/TestCA.hpp"

using namespace verdaquin;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kHost = "stream.example.test";
const auto tuple = asio::as_tuple(asio::use_awaitable);

class TLSSocketStreamTest : public ::testing::Test {
protected:
    TLSSocketStreamTest() {
        ca.addTrustTo(clientTLS);
        clientTLS.set_verify_mode(asio::ssl::verify_peer);
    }

    template <typename Make>
    void run(Make make) {
        std::exception_ptr failed;
        asio::co_spawn(io, make(), [&](std::exception_ptr e) { failed = e; });
        io.run();
        io.restart();
        if (failed) std::rethrow_exception(failed);
    }

    // A connected pair, handshakes done; the server first reads `prefixBytes` of the client's
    // hello itself and hands them to its stream, as the engine does with what came after CONNECT.
    // Answers both handshakes' errors.
    asio::awaitable<std::pair<error_code, error_code>> open(std::size_t prefixBytes) {
        tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
        tcp::socket clientSocket(io);
        co_await clientSocket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        tcp::socket serverSocket = co_await acceptor.async_accept(asio::use_awaitable);
        client = std::make_unique<TLSSocketStream>(std::move(clientSocket), clientTLS);
        SSL_set_tlsext_host_name(client->native_handle(), kHost);
        SSL_set1_host(client->native_handle(), kHost);
        auto clientSide = [&]() -> asio::awaitable<error_code> {
            auto [error] = co_await client->async_handshake(asio::ssl::stream_base::client, tuple);
            co_return error;
        };
        auto serverSide = [&]() -> asio::awaitable<error_code> {
            std::string prefix(prefixBytes, '\0');
            if (prefixBytes > 0) co_await asio::async_read(serverSocket, asio::buffer(prefix), asio::use_awaitable);
            server = std::make_unique<TLSSocketStream>(std::move(serverSocket), *serverTLS, std::move(prefix));
            auto [error] = co_await server->async_handshake(asio::ssl::stream_base::server, tuple);
            co_return error;
        };
        auto [clientError, serverError] = co_await (clientSide() && serverSide());
        co_return std::pair{clientError, serverError};
    }

    void openOrFail(std::size_t prefixBytes = 0) {
        run([&]() -> asio::awaitable<void> {
            auto [clientError, serverError] = co_await open(prefixBytes);
            EXPECT_FALSE(clientError) << clientError.message();
            EXPECT_FALSE(serverError) << serverError.message();
        });
        ASSERT_TRUE(client && server);
    }

    asio::io_context io;
    test::TestCA ca;
    std::shared_ptr<asio::ssl::context> serverTLS = ca.serverContext({kHost});
    asio::ssl::context clientTLS{asio::ssl::context::tls_client};
    std::unique_ptr<TLSSocketStream> client, server;
};

TEST_F(TLSSocketStreamTest, BytesReadBeforeTheHandshakeReachOpenSSLFirst) {
    // None, one, a record header and part of the body of the client hello.
    for (const std::size_t prefixBytes : {0u, 1u, 5u, 100u}) {
        SCOPED_TRACE(prefixBytes);
        openOrFail(prefixBytes);
        run([&]() -> asio::awaitable<void> {
            auto [writeError, written] = co_await client->write(asio::buffer(std::string_view("ping")));
            EXPECT_FALSE(writeError);
            EXPECT_EQ(written, 4u);
            char got[16];
            auto [readError, n] = co_await server->read(asio::buffer(got));
            EXPECT_FALSE(readError);
            EXPECT_EQ(std::string(got, n), "ping");
        });
    }
}

TEST_F(TLSSocketStreamTest, ALargeTransferBothWaysAtOnceArrivesWhole) {
    openOrFail();
    // Far more than the sockets buffer, so writes wait for the peer's reads while reads run.
    constexpr std::size_t kBytes = 8 << 20;
    std::string up(kBytes, '\0'), down(kBytes, '\0');
    for (std::size_t i = 0; i < kBytes; ++i) {
        up[i] = static_cast<char>(i * 7 + 1);
        down[i] = static_cast<char>(i * 13 + 5);
    }
    std::string atServer(kBytes, '\0'), atClient(kBytes, '\0');
    run([&]() -> asio::awaitable<void> {
        // One side through the awaitable calls, the other through Asio's composed operations.
        auto clientSends = [&]() -> asio::awaitable<void> {
            auto [error, n] = co_await client->write(asio::buffer(up));
            EXPECT_FALSE(error);
            EXPECT_EQ(n, kBytes);
        };
        auto serverReceives = [&]() -> asio::awaitable<void> {
            auto [error, n] = co_await asio::async_read(*server, asio::buffer(atServer), tuple);
            EXPECT_FALSE(error);
            EXPECT_EQ(n, kBytes);
        };
        auto serverSends = [&]() -> asio::awaitable<void> {
            auto [error, n] = co_await asio::async_write(*server, asio::buffer(down), tuple);
            EXPECT_FALSE(error);
            EXPECT_EQ(n, kBytes);
        };
        auto clientReceives = [&]() -> asio::awaitable<void> {
            std::size_t got = 0;
            while (got < kBytes) {
                auto [error, n] = co_await client->read(asio::buffer(atClient.data() + got, kBytes - got));
                if (error) {
                    ADD_FAILURE() << error.message();
                    break;
                }
                got += n;
            }
        };
        co_await (clientSends() && serverReceives() && serverSends() && clientReceives());
    });
    EXPECT_TRUE(atServer == up);
    EXPECT_TRUE(atClient == down);
}

TEST_F(TLSSocketStreamTest, ThePeersEndingReadsAsAsioSSLReportsIt) {
    enum class Ending { closeNotify, closeWithout, reset };
    const struct {
        Ending ending;
        error_code expected;
    } cases[] = {
        {Ending::closeNotify, asio::error::eof},
        {Ending::closeWithout, asio::ssl::error::stream_truncated},
        {Ending::reset, asio::error::connection_reset},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.ending));
        openOrFail();
        run([&]() -> asio::awaitable<void> {
            auto serverReads = [&]() -> asio::awaitable<error_code> {
                char bytes[64];
                auto [error, n] = co_await server->read(asio::buffer(bytes));
                co_return error;
            };
            auto clientEnds = [&]() -> asio::awaitable<void> {
                // The client has not read the server's session tickets: closing the socket
                // outright would reset the connection, so an orderly end only stops sending.
                error_code ignored;
                if (c.ending == Ending::reset) {
                    client->next_layer().set_option(asio::socket_base::linger(true, 0), ignored);
                    client->next_layer().close(ignored);
                    co_return;
                }
                // Our close_notify goes out; the shutdown then waits for the server's, which is
                // not waited for here.
                if (c.ending == Ending::closeNotify) client->shutdownStep();
                client->next_layer().shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            };
            const error_code error = co_await (serverReads() && clientEnds());
            EXPECT_EQ(error, c.expected) << error.message();
        });
    }
}

TEST_F(TLSSocketStreamTest, ACancelledReadLeavesTheStreamUsable) {
    openOrFail();
    run([&]() -> asio::awaitable<void> {
        auto reads = [&]() -> asio::awaitable<error_code> {
            char bytes[64];
            auto [error, n] = co_await server->read(asio::buffer(bytes));
            co_return error;
        };
        auto cancels = [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(io, std::chrono::milliseconds(50));
            co_await timer.async_wait(asio::use_awaitable);
            server->next_layer().cancel();
        };
        const error_code error = co_await (reads() && cancels());
        EXPECT_EQ(error, asio::error::operation_aborted);

        co_await client->write(asio::buffer(std::string_view("after")));
        char bytes[16];
        auto [readError, n] = co_await server->read(asio::buffer(bytes));
        EXPECT_FALSE(readError);
        EXPECT_EQ(std::string(bytes, n), "after");
    });
}

TEST_F(TLSSocketStreamTest, ARefusedCertificateFailsBothHandshakesWithOpenSSLsReasons) {
    asio::ssl::context untrusting{asio::ssl::context::tls_client};
    untrusting.set_verify_mode(asio::ssl::verify_peer);
    std::swap(clientTLS, untrusting);
    run([&]() -> asio::awaitable<void> {
        auto [clientError, serverError] = co_await open(0);
        // The client could not verify the chain; the server received its "unknown CA" alert
        // (what the engine reads to tell the user which client refused its certificate).
        EXPECT_EQ(clientError.category(), asio::error::get_ssl_category());
        EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(clientError.value())), SSL_R_CERTIFICATE_VERIFY_FAILED)
            << clientError.message();
        EXPECT_EQ(serverError.category(), asio::error::get_ssl_category());
        EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(serverError.value())) - SSL_AD_REASON_OFFSET,
                  SSL_AD_UNKNOWN_CA)
            << serverError.message();
    });
}

} // namespace
