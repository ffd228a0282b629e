// The cost per captured flow of finding the server name in its client hello: a real client
// hello (OpenSSL's, with its usual extensions), read whole, and read again after every read
// when it arrives in small pieces (the provider re-reads the growing buffer).

#include <benchmark/benchmark.h>

#include <string>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "VerdaquinCore/Capture/ClientHello.hpp"

using namespace verdaquin;

namespace {

std::string clientHello(const char* serverName) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_tlsext_host_name(ssl, serverName);
    SSL_connect(ssl);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<std::size_t>(size));
    SSL_free(ssl);
    SSL_CTX_free(context);
    return hello;
}

void BM_ClientHelloWhole(benchmark::State& state) {
    const std::string hello = clientHello("api.openai.com");
    for (auto _ : state) {
        auto result = ClientHello::read(hello);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hello.size()));
}
BENCHMARK(BM_ClientHelloWhole);

// Buffer grown by `pieceSize` bytes per read, parsed after each, as the provider does.
void BM_ClientHelloInPieces(benchmark::State& state) {
    const std::string hello = clientHello("api.openai.com");
    const auto pieceSize = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        std::string buffer;
        ClientHello result;
        for (std::size_t at = 0; at < hello.size(); at += pieceSize) {
            buffer.append(hello, at, pieceSize);
            result = ClientHello::read(buffer);
            if (result.status != ClientHello::Status::needMore) break;
        }
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_ClientHelloInPieces)->Arg(1)->Arg(64)->Arg(512);

} // namespace
