#pragma once
// ClientChecks: how `verdaquin doctor` asks each HTTP client installed here for one URL with the
// client's own stack (curl; Python's urllib and, where installed, httpx; Node's fetch and https
// module; Go's net/http) and how it reads what came back: the engine answered (the expected text
// is in the output), the client refused the engine's leaf, or the request went somewhere else
// (around the proxy: another server answered, or nothing could be reached). Running the programs
// is the caller's (runProgram); this only knows what to run and how to read it. Pure; any thread.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace verdaquin::clientChecks {

enum class Outcome {
    /// The engine answered: the client went through the proxy and trusted its leaf.
    reached,
    /// The client refused the certificate it was shown.
    untrusted,
    /// Anything else: another server answered, or the request failed before TLS.
    around,
    /// The client library is not installed (Python's httpx).
    notInstalled,
};

struct Check {
    /// What the doctor's lines call it, e.g. "Node fetch".
    std::string name;
    /// The program that runs it ("curl", "python3", "node", "go"), looked up on PATH.
    std::string program;
    /// The arguments after the program, the URL last.
    std::vector<std::string> arguments;
    std::chrono::seconds timeout;
};

/// The checks for `url`, in the order the doctor runs them. `goSourceFile` is where the caller
/// writes `goSource` for `go run`.
std::vector<Check> checks(const std::string& url, const std::string& goSourceFile);

/// The Go program of the Go check.
std::string_view goSource();

/// What a check's exit code and output (standard output and error together) say.
Outcome classify(int exitCode, std::string_view output, std::string_view expected);

/// The line of `output` that says why a check failed, at most 200 characters.
std::string reason(std::string_view output);

} // namespace verdaquin::clientChecks
