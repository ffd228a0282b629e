// The certificate authority on the connection path: the permits decision for every CONNECT and
// request, the per-connection context lookup, and the once-per-host leaf issuance.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>

#include "VerdaquinCore/CertificateAuthority/CAConstraints.hpp"
#include "VerdaquinCore/CertificateAuthority/CertificateAuthority.hpp"
#include "VerdaquinCore/Support/Log.hpp"

using namespace verdaquin;

namespace {

/// An authority over the built-in subtrees in a throw-away state directory.
struct Fixture {
    std::filesystem::path dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<CertificateAuthority> ca;

    Fixture() {
        log::setQuiet(true);
        std::string tmpl = (std::filesystem::temp_directory_path() / "verdaquin-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        ca = std::make_unique<CertificateAuthority>(dir, CAConstraints::stableSuperset(), clock);
    }
    ~Fixture() {
        ca.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

} // namespace

// A host already answered, in the spelling clients send (mixed case is lower-cased each time).
static void BM_PermitsCacheHit(benchmark::State& state) {
    Fixture f;
    f.ca->permits("bedrock-runtime.us-east-1.amazonaws.com");
    for (auto _ : state) benchmark::DoNotOptimize(f.ca->permits("bedrock-runtime.us-east-1.amazonaws.com"));
}
BENCHMARK(BM_PermitsCacheHit);

// Every host new: the coverage test over the whole permitted list, the cache insert, and the
// cache being emptied every 1024 hosts.
static void BM_PermitsCacheMiss(benchmark::State& state) {
    Fixture f;
    std::vector<std::string> hosts;
    for (int i = 0; i < 4096; ++i) hosts.push_back("h" + std::to_string(i) + (i % 2 ? ".example.org" : ".openai.azure.com"));
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.ca->permits(hosts[next]));
        next = (next + 1) % hosts.size();
    }
}
BENCHMARK(BM_PermitsCacheMiss);

static void BM_ServerContextCacheHit(benchmark::State& state) {
    Fixture f;
    f.ca->serverContext("api.anthropic.com");
    for (auto _ : state) benchmark::DoNotOptimize(f.ca->serverContext("api.anthropic.com"));
}
BENCHMARK(BM_ServerContextCacheHit);

// A cache miss: leaf key generation, signing and the TLS context. The clock moves a leaf
// lifetime per call, so each call renews the one entry instead of growing the cache.
static void BM_ServerContextIssueLeaf(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        f.clock->advance(CertificateAuthority::leafValidity);
        benchmark::DoNotOptimize(f.ca->serverContext("api.anthropic.com"));
    }
}
BENCHMARK(BM_ServerContextIssueLeaf)->Unit(benchmark::kMicrosecond);

// The leaf alone (key generation and signing), plus its DER/PKCS#8 export.
static void BM_IssueLeaf(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) benchmark::DoNotOptimize(f.ca->issueLeaf("api.anthropic.com"));
}
BENCHMARK(BM_IssueLeaf)->Unit(benchmark::kMicrosecond);
