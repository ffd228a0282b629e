#include <benchmark/benchmark.h>

#include "VerdaquinCore/Rules/AgentRules.hpp"

using namespace verdaquin;

static void BM_GlobHostExact(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Glob::hostMatches("api.anthropic.com", "API.Anthropic.com."));
}
BENCHMARK(BM_GlobHostExact);

static void BM_GlobHostWildcard(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(
            Glob::hostMatches("bedrock-runtime.*.amazonaws.com", "bedrock-runtime.us-east-1.amazonaws.com"));
}
BENCHMARK(BM_GlobHostWildcard);

static void BM_GlobPathStar(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(Glob::pathMatches("/model/*/invoke-with-response-stream",
                                                   "/model/anthropic.claude-3-5-sonnet-20241022-v2:0/invoke-with-response-stream"));
}
BENCHMARK(BM_GlobPathStar);

static void BM_DecideDefaultRouted(benchmark::State& state) {
    const AgentRules rules = AgentRules::embeddedDefault();
    for (auto _ : state) benchmark::DoNotOptimize(rules.decide("api.anthropic.com", "/v1/messages", "POST"));
}
BENCHMARK(BM_DecideDefaultRouted);

// A routed host near the end of the list: every earlier entry is tried first.
static void BM_DecideDefaultRoutedLate(benchmark::State& state) {
    const AgentRules rules = AgentRules::embeddedDefault();
    for (auto _ : state)
        benchmark::DoNotOptimize(rules.decide("agent.api5.cursor.sh", "/agent.v1.AgentService/RunSSE", "POST"));
}
BENCHMARK(BM_DecideDefaultRoutedLate);

static void BM_DecideDefaultNoMatch(benchmark::State& state) {
    const AgentRules rules = AgentRules::embeddedDefault();
    for (auto _ : state) benchmark::DoNotOptimize(rules.decide("www.example.org", "/index.html", "GET"));
}
BENCHMARK(BM_DecideDefaultNoMatch);

static void BM_CoversDefaultNoMatch(benchmark::State& state) {
    const AgentRules rules = AgentRules::embeddedDefault();
    for (auto _ : state) benchmark::DoNotOptimize(rules.covers("www.example.org"));
}
BENCHMARK(BM_CoversDefaultNoMatch);
