// The front door's byte parsers: the loopback CONNECT head and a typical API request on an
// intercepted connection.

#include <benchmark/benchmark.h>

#include <string>

#include "VerdaquinCore/HTTP/RequestBody.hpp"
#include "VerdaquinCore/InterceptEngine/ConnectHead.hpp"
#include "VerdaquinCore/InterceptEngine/RequestParser.hpp"

using namespace verdaquin;

namespace {

const std::string connectHead =
    "CONNECT api.example.com:443 HTTP/1.1\r\nHost: api.example.com:443\r\n\r\n";

// What a model-provider SDK sends: a dozen headers and a 1 KiB JSON body.
std::string post1KiB() {
    const std::string body = "{\"model\":\"example-model\",\"max_tokens\":1024,\"messages\":[{\"role\":\"user\","
                             "\"content\":\"" + std::string(1024 - 92, 'x') + "\"}]}";
    return "POST /v1/messages HTTP/1.1\r\n"
           "Host: api.example.com\r\n"
           "Accept: application/json\r\n"
           "Accept-Encoding: gzip, deflate\r\n"
           "Authorization: Bearer sk-0123456789abcdef0123456789abcdef0123456789abcdef\r\n"
           "Content-Type: application/json\r\n"
           "User-Agent: ExampleSDK/1.2.3 (linux; x64)\r\n"
           "X-Stainless-Lang: js\r\n"
           "X-Stainless-Runtime: node\r\n"
           "X-Stainless-Retry-Count: 0\r\n"
           "Connection: keep-alive\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void BM_ConnectHead(benchmark::State& state) {
    for (auto _ : state) {
        ConnectHead head;
        auto outcome = head.feed(connectHead);
        benchmark::DoNotOptimize(outcome);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * connectHead.size()));
}
BENCHMARK(BM_ConnectHead);

// A client trickling 16 KiB one byte per read: each read must cost the same, not grow with
// what is already held.
void BM_ConnectHeadTrickledToTheCap(benchmark::State& state) {
    const std::string filler = "CONNECT h:443 HTTP/1.1\r\nX: " + std::string(ConnectHead::maxBytes - 27, 'a');
    for (auto _ : state) {
        ConnectHead head;
        for (const char byte : filler) {
            benchmark::DoNotOptimize(head.feed(std::string_view(&byte, 1)));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * filler.size()));
}
BENCHMARK(BM_ConnectHeadTrickledToTheCap);

// One request per iteration on a kept-alive connection, the body gathered as the front handler
// does.
void BM_RequestParserPost1KiB(benchmark::State& state) {
    const std::string request = post1KiB();
    RequestParser parser;
    RequestBodyBuilder body;
    for (auto _ : state) {
        std::string_view input = request;
        for (;;) {
            const auto result = parser.feed(input);
            input.remove_prefix(result.consumed);
            if (result.event == RequestParser::Event::body) {
                body.append(result.body);
            } else if (result.event == RequestParser::Event::messageComplete) {
                break;
            } else if (result.event == RequestParser::Event::error) {
                state.SkipWithError("request refused");
                return;
            }
        }
        benchmark::DoNotOptimize(parser.head().parsedRequest(body.finish()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.size()));
}
BENCHMARK(BM_RequestParserPost1KiB);

} // namespace
