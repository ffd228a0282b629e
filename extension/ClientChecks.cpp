#include "extension/ClientChecks.hpp"

#include <array>

#include "VerdaquinCore/Support/Text.hpp"

namespace verdaquin::clientChecks {

namespace {

using std::chrono::seconds;

// Each script prints "ANSWER <body>" when it got an answer and "ERROR <why>" when it did not,
// exiting 1, so the output reads the same whichever runtime wrote it.
constexpr const char* pythonUrllib = R"(import sys, urllib.request
try:
    with urllib.request.urlopen(sys.argv[1], timeout=20) as response:
        print("ANSWER " + response.read().decode("utf-8", "replace").strip())
except Exception as e:
    print("ERROR " + str(getattr(e, "reason", e)))
    sys.exit(1)
)";

constexpr const char* pythonHttpx = R"(import sys
try:
    import httpx
except ImportError:
    print("NOT INSTALLED httpx")
    sys.exit(3)
try:
    print("ANSWER " + httpx.get(sys.argv[1], timeout=20).text.strip())
except Exception as e:
    print("ERROR " + str(e))
    sys.exit(1)
)";

constexpr const char* nodeFetch = R"(fetch(process.argv[1], { signal: AbortSignal.timeout(20000) })
  .then((r) => r.text())
  .then((t) => console.log("ANSWER " + t.trim()),
        (e) => { const c = e.cause || e; console.log("ERROR " + (c.code || "") + " " + c.message); process.exit(1); });
)";

constexpr const char* nodeHttps = R"(require("https").get(process.argv[1], { timeout: 20000 }, (r) => {
  let body = "";
  r.on("data", (d) => (body += d)).on("end", () => console.log("ANSWER " + body.trim()));
}).on("timeout", function () { this.destroy(new Error("timed out")); })
  .on("error", (e) => { console.log("ERROR " + (e.code || "") + " " + e.message); process.exit(1); });
)";

constexpr std::string_view goProgram = R"(package main

import (
	"fmt"
	"io"
	"net/http"
	"os"
	"strings"
	"time"
)

func main() {
	client := &http.Client{Timeout: 20 * time.Second}
	response, err := client.Get(os.Args[1])
	if err != nil {
		fmt.Println("ERROR", err)
		os.Exit(1)
	}
	defer response.Body.Close()
	body, err := io.ReadAll(response.Body)
	if err != nil {
		fmt.Println("ERROR", err)
		os.Exit(1)
	}
	fmt.Println("ANSWER " + strings.TrimSpace(string(body)))
}
)";

// What each stack says when it refuses a certificate: OpenSSL's words (curl, Python), Node's
// error codes, Go's crypto/x509.
constexpr std::array untrustedWords{
    std::string_view("certificate verify failed"), std::string_view("CERTIFICATE_VERIFY_FAILED"),
    std::string_view("SSL certificate problem"),   std::string_view("UNABLE_TO_VERIFY_LEAF_SIGNATURE"),
    std::string_view("SELF_SIGNED_CERT_IN_CHAIN"), std::string_view("DEPTH_ZERO_SELF_SIGNED_CERT"),
    std::string_view("UNABLE_TO_GET_ISSUER_CERT"), std::string_view("CERT_HAS_EXPIRED"),
    std::string_view("ERR_TLS_CERT_ALTNAME_INVALID"), std::string_view("x509: "),
};

} // namespace

std::string_view goSource() {
    return goProgram;
}

std::vector<Check> checks(const std::string& url, const std::string& goSourceFile) {
    return {
        {"curl", "curl", {"-sS", "--max-time", "20", url}, seconds(40)},
        {"Python urllib", "python3", {"-c", pythonUrllib, url}, seconds(40)},
        {"Python httpx", "python3", {"-c", pythonHttpx, url}, seconds(40)},
        {"Node fetch", "node", {"-e", nodeFetch, url}, seconds(40)},
        {"Node https", "node", {"-e", nodeHttps, url}, seconds(40)},
        // The first run compiles the program (a few seconds, cached after that).
        {"Go net/http", "go", {"run", goSourceFile, url}, seconds(180)},
    };
}

Outcome classify(int exitCode, std::string_view output, std::string_view expected) {
    if (exitCode == 0 && output.find(expected) != std::string_view::npos) return Outcome::reached;
    if (exitCode == 3 && output.starts_with("NOT INSTALLED")) return Outcome::notInstalled;
    for (auto words : untrustedWords)
        if (output.find(words) != std::string_view::npos) return Outcome::untrusted;
    return Outcome::around;
}

std::string reason(std::string_view output) {
    // The scripts' own line when there is one, else the last line with text (curl writes one).
    std::string line;
    for (std::size_t start = 0; start < output.size();) {
        const auto end = std::min(output.find('\n', start), output.size());
        const auto piece = trimmed(output.substr(start, end - start));
        if (piece.starts_with("ERROR ")) {
            line = std::string(piece.substr(6));
            break;
        }
        if (!piece.empty()) line = std::string(piece);
        start = end + 1;
    }
    if (line.starts_with("ANSWER ")) line = "answered by another server: " + line.substr(7);
    return line.size() > 200 ? line.substr(0, 200) + "..." : line;
}

} // namespace verdaquin::clientChecks
