#pragma once
// The commands of the verdaquin executable.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "VerdaquinCore/HTTPClient/HTTPSession.hpp"

namespace CLI {
class App;
}

namespace verdaquin {

struct RunOptions {
    std::string stateDir;
    std::string listen = "127.0.0.1:8743";
    std::string proxyBase;
    bool noRulesRefresh = false;
    bool allowOtherUsers = false;
    std::vector<std::string> caFiles;
    std::vector<std::string> connectTo;
    bool verbose = false;
    /// No access log (one line per request and per splice).
    bool quiet = false;
    /// Capture outbound TCP to port 443 with nftables (root) instead of waiting for clients that
    /// are configured to use the proxy.
    bool transparent = false;
    /// Whom transparent capture works for: only these accounts' connections (names or user ids)
    /// are captured, and they are served; only processes of this cgroup v2 are captured.
    std::vector<std::string> captureUsers;
    std::string captureCgroup;
    /// For tests: capture with the fallback for kernels without owned nftables tables (a table of
    /// no owner, removed by a watcher process), whatever this kernel offers.
    bool captureWithoutOwner = false;
    /// The control socket (default: control.sock in the state directory) and how long a client
    /// may take to send its message.
    std::string controlSocket;
    int controlTimeoutMs = 10000;
    /// Event-loop threads serving connections; 0 picks one per core (2 to 4).
    std::size_t threads = 0;
    /// The upstream idle limit (--upstream-idle-timeout), in seconds.
    long upstreamIdleLimitSeconds = std::chrono::duration_cast<std::chrono::seconds>(kUpstreamIdleLimit).count();
    /// For tests: the same in milliseconds, overriding the above when set.
    long upstreamIdleLimitMs = 0;
    /// How often freed heap memory is handed back to the system.
    long trimIntervalMs = 30000;
    /// Hosts whose leaf certificates (TLS contexts) are kept.
    std::size_t leafCacheHosts = 4096;
    /// Seconds a kept-alive client connection may stay idle between requests.
    long idleSeconds = 300;
    /// For tests, in milliseconds (0: the default): the CONNECT head, the TLS handshake, a
    /// request head, the idle keep-alive limit; TCP keep-alive probes (idle, interval seconds and
    /// count as "I,N,C").
    long connectHeadMs = 0, tlsHandshakeMs = 0, requestHeadMs = 0, idleMs = 0;
    /// For tests, in milliseconds (0: the default of 15 s): how long a routed WebSocket may take
    /// to open at the routing proxy before the upgrade fails open to the origin.
    long webSocketOpenMs = 0;
    std::string tcpKeepAlive;
    /// Client connections served at once (0: from the open-file limit).
    std::size_t maxConnections = 0;
    /// MiB all spooled request bodies may hold on disk together (0: a quarter of the free space).
    std::uint64_t spoolBudgetMiB = 0;
    /// MiB of unfinished WebSocket messages all bridges may hold together.
    std::size_t webSocketBudgetMiB = 256;
    /// Seconds a client may leave a body or a write without progress.
    long bodyStallSeconds = 60, writeStallSeconds = 300;
    /// For tests, in milliseconds (0: the defaults above): a stalled request body, a stalled
    /// write to the client, an unanswered WebSocket ping.
    long bodyStallMs = 0, writeStallMs = 0, webSocketPingMs = 0;
    /// For tests: the spool budget in bytes and the WebSocket message budget in bytes.
    std::uint64_t spoolBudgetBytes = 0;
    std::size_t webSocketBudgetBytes = 0;
    /// For tests, in milliseconds (0: the default of 15 s): how long dialling an origin for a
    /// splice or a direct tunnel may take.
    long originConnectMs = 0;
    /// For tests: request bodies larger than this many bytes are spooled (0: the default, 4 MiB).
    std::size_t bodyMemoryBytes = 0;
    /// Seconds a stop lets requests and streams in flight finish; for tests, the same in
    /// milliseconds (0: the seconds).
    long drainSeconds = 30;
    long drainMs = 0;
    /// With --transparent: how QUIC to covered hosts is closed ("drop", "reject" or "off").
    std::string closeQuic = "reject";
    /// For tests: the netfilter queue QUIC goes through (default: one per capture table).
    std::optional<std::uint16_t> quicQueueNumber;
};

/// The default state directory: $XDG_STATE_HOME/verdaquin, else ~/.local/state/verdaquin.
std::string defaultStateDirectory();

void addRunOptions(CLI::App& command, RunOptions& options);
/// Runs the proxy host until SIGINT/SIGTERM. Returns the exit code.
int runProxy(const RunOptions& options);
int printBuiltInEndpoints();

/// Registers the commands that talk to a running `verdaquin run` over its control socket. The
/// returned function runs the one the parsed command line chose and gives its exit code, or
/// nothing when none of them was chosen.
std::function<std::optional<int>()> addControlCommands(CLI::App& app);

/// Registers sign-in, sign-out and wallet; the returned function runs the chosen one.
std::function<std::optional<int>()> addAccountCommands(CLI::App& app);

/// Registers env, exec, rules, doctor and trust; the returned function runs the chosen one.
std::function<std::optional<int>()> addToolCommands(CLI::App& app);

} // namespace verdaquin
