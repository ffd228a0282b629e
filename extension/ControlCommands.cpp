// The commands that talk to a running `verdaquin run` over its control socket: hello, status,
// ca, set-session, clear-session, refresh-rules, widen-certificate, and `message` for scripts.
// Exit codes: 0 success, 1 an error answer (its text on standard error), 2 usage or unreadable
// input, 3 no running `verdaquin run` reachable.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <CLI/CLI.hpp>

#include "VerdaquinCore/Account/DeviceSession.hpp"
#include "VerdaquinCore/Messaging/ProviderMessageCodec.hpp"
#include "VerdaquinCore/Support/ISO8601.hpp"
#include "extension/Commands.hpp"
#include "extension/ControlClient.hpp"
#include "VerdaquinCore/Support/Json.hpp"
#include "extension/ControlSocket.hpp"
#include "extension/HostFiles.hpp"
#include "extension/ProxyLocation.hpp"

namespace verdaquin {

namespace {

constexpr int exitSuccess = 0;
constexpr int exitErrorAnswer = 1;
constexpr int exitUsage = 2;
constexpr int exitUnreachable = 3;

struct ControlOptions {
    std::string stateDir;
    std::string controlSocket;
    double timeoutSeconds = 120;
    bool json = false;
    bool fingerprint = false;
    std::string sessionFile;
    /// Where the command found the socket (ProxyLocation), once it looked.
    std::filesystem::path foundSocket;

    std::filesystem::path socketPath() const { return foundSocket; }
    void locate() {
        foundSocket = ProxyLocation::find(stateDir.empty() ? defaultStateDirectory() : stateDir, !stateDir.empty(),
                                          controlSocket)
                          .controlSocket;
    }
};

void addConnectionOptions(CLI::App& command, ControlOptions& options) {
    command.add_option("--state-dir", options.stateDir,
                       "State directory of the `verdaquin run` to talk to (default: " + defaultStateDirectory() + ")");
    command.add_option("--control-socket", options.controlSocket,
                       "Control socket of the `verdaquin run` to talk to (default: control.sock in the state directory, "
                       "else the one a root daemon capturing for this account opened to it)");
    command.add_option("--timeout", options.timeoutSeconds, "Seconds to wait for the answer")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
}

std::string answerBytes(const ControlOptions& options, std::string_view message, int& exitCode) {
    // Capped at a day: far beyond any answer, and safely inside the clock's range.
    const double seconds = std::min(options.timeoutSeconds, 86400.0);
    ControlClient client(options.socketPath(), std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
    try {
        exitCode = exitSuccess;
        return client.exchange(message);
    } catch (const ControlClientError& e) {
        std::cerr << "verdaquin: " << e.what() << "\n";
        exitCode = exitUnreachable;
        return {};
    }
}

/// Sends a request and decodes its answer; prints the problem and sets the exit code when there
/// is no usable answer or it is an error.
std::optional<ProviderResponse> ask(const ControlOptions& options, const ProviderRequest& request, int& exitCode) {
    const std::string bytes = answerBytes(options, ProviderMessageCodec::encode(request), exitCode);
    if (exitCode != exitSuccess) return std::nullopt;
    try {
        auto response = ProviderMessageCodec::decodeResponse(bytes);
        if (const auto* error = response.asError()) {
            std::cerr << "verdaquin: " << error->message << "\n";
            exitCode = exitErrorAnswer;
            return std::nullopt;
        }
        return response;
    } catch (const std::exception&) {
        std::cerr << "verdaquin: `verdaquin run` sent an answer this command does not understand\n";
        exitCode = exitErrorAnswer;
        return std::nullopt;
    }
}

int unexpected() {
    std::cerr << "verdaquin: `verdaquin run` answered with an unexpected kind of answer\n";
    return exitErrorAnswer;
}

int hello(const ControlOptions& options) {
    int code = exitSuccess;
    const auto response = ask(options, ProviderRequest::hello(), code);
    if (!response) return code;
    const auto* hello = response->asHello();
    if (!hello) return unexpected();
    std::cout << "verdaquin run answers on " << options.socketPath().string() << " (protocol version "
              << hello->version << "); the proxy is " << (hello->engineRunning ? "running" : "not running") << "\n";
    return exitSuccess;
}

std::string describeNotice(const EngineNotice& notice) {
    switch (notice.kind) {
    case EngineNotice::Kind::routerUnreachable:
        return "the routing proxy has been failing since " + formatISO8601(notice.since.value_or(SystemTime{})) +
               "; requests go straight to their servers meanwhile";
    case EngineNotice::Kind::signedOut:
        return "signed out: requests go straight to their servers until you sign in (verdaquin sign-in)";
    case EngineNotice::Kind::sessionExpired:
        return "the sign-in expired or was refused: sign in again (verdaquin sign-in)";
    }
    return {};
}

std::string duration(std::chrono::seconds total) {
    const long long s = total.count();
    std::ostringstream out;
    if (s >= 86400) out << s / 86400 << "d ";
    if (s >= 3600) out << (s % 86400) / 3600 << "h ";
    if (s >= 60) out << (s % 3600) / 60 << "m ";
    out << s % 60 << "s";
    return out.str();
}

// The host's own facts (listen address, mode, pid, start, counters, root), from its host socket
// beside the control socket; nothing when the host does not answer there (an older host, or one
// that could not publish its facts: the status then stands alone).
std::optional<Json> hostFacts(const ControlOptions& options) {
    ControlClient client(HostFiles::in(options.socketPath().parent_path(), HostFiles::hostSocket),
                         std::chrono::seconds(10));
    try {
        Json facts = parseJSON(client.exchange("{}"));
        if (facts.is_object()) return facts;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

void printHostFacts(const Json& facts, SystemTime now) {
    try {
        const auto started = parseISO8601(json::requireString(facts, "startedAt"));
        std::cout << "Listening on:     " << json::requireString(facts, "listen") << " ("
                  << json::requireString(facts, "mode") << " mode)\n";
        if (started)
            std::cout << "Up for:           "
                      << duration(std::chrono::duration_cast<std::chrono::seconds>(std::max(now - *started, SystemTime::duration{})))
                      << "\n";
        if (facts.contains("counters")) {
            const Json& c = facts["counters"];
            std::cout << "Requests:         " << json::requireInteger(c, "routed") << " routed, "
                      << json::requireInteger(c, "direct") << " direct, " << json::requireInteger(c, "failOpen")
                      << " failed open, " << json::requireInteger(c, "errors") << " errors\n";
        }
        if (auto fingerprint = json::optionalString(facts, "caFingerprint"))
            std::cout << "Root:             SHA-256 " << *fingerprint << "\n";
        if (auto notAfter = json::optionalString(facts, "caNotAfter"))
            std::cout << "Root expires:     " << *notAfter << "\n";
    } catch (const std::exception&) {
        // Facts of an unexpected shape: the status above stands alone.
    }
}

int status(const ControlOptions& options) {
    int code = exitSuccess;
    const auto response = ask(options, ProviderRequest::status(), code);
    if (!response) return code;
    const auto* status = response->asStatus();
    if (!status) return unexpected();
    const std::optional<Json> facts = hostFacts(options);
    if (options.json) {
        // Everything the text shows: the status object with the host's facts beside its members.
        Json doc = status->toJSON();
        if (facts)
            for (const auto& [name, value] : facts->items()) doc[name] = value;
        std::cout << writeJSON(doc) << "\n";
        return exitSuccess;
    }
    std::cout << "Proxy:            " << (status->running ? "running" : "not running") << "\n"
              << "Signed in:        " << (status->signedIn ? "yes" : "no") << "\n";
    // The host's counters line names the routed count among the others.
    if (!facts || !facts->contains("counters"))
        std::cout << "Routed requests:  " << status->routedRequests << "\n";
    std::cout << "Certificate:      "
              << (status->certificateUpdateAvailable.value_or(false)
                      ? "update available: the rules name hosts the root does not permit yet; run "
                        "`verdaquin widen-certificate`"
                      : "covers every host in the rules")
              << "\n"
              << "Notice:           " << (status->notice ? describeNotice(*status->notice) : "none") << "\n";
    if (facts) printHostFacts(*facts, status->updatedAt);
    std::cout << "As of:            " << formatISO8601(status->updatedAt) << "\n";
    return exitSuccess;
}

int printCertificate(const ProviderResponse& response, bool fingerprint) {
    const auto* certificate = response.asCACertificate();
    if (!certificate) return unexpected();
    if (fingerprint)
        std::cout << certificate->sha256Fingerprint << "\n";
    else
        std::cout << certificate->pem << (certificate->pem.ends_with('\n') ? "" : "\n");
    return exitSuccess;
}

int ca(const ControlOptions& options) {
    int code = exitSuccess;
    const auto response = ask(options, ProviderRequest::caCertificate(), code);
    return response ? printCertificate(*response, options.fingerprint) : code;
}

int widenCertificate(const ControlOptions& options) {
    int code = exitSuccess;
    const auto response = ask(options, ProviderRequest::widenCertificate(), code);
    return response ? printCertificate(*response, options.fingerprint) : code;
}

std::optional<std::string> readInput(const std::string& file) {
    if (file == "-") return std::string(std::istreambuf_iterator<char>(std::cin), {});
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (in.bad()) return std::nullopt;
    return text;
}

int setSession(const ControlOptions& options) {
    const auto text = readInput(options.sessionFile);
    if (!text) {
        std::cerr << "verdaquin: cannot read " << options.sessionFile << "\n";
        return exitUsage;
    }
    std::optional<DeviceSession> session;
    try {
        session = DeviceSession::decodeJSON(*text);
    } catch (const std::exception&) {
        // The decoder's own text may quote the input, and the input holds credentials.
        std::cerr << "verdaquin: " << (options.sessionFile == "-" ? "standard input" : options.sessionFile)
                  << " does not hold a session: a JSON object with the strings \"apiBase\", \"email\", "
                     "\"refreshCredential\" and \"region\" (optionally \"token\" and \"tokenExpiresAt\")\n";
        return exitUsage;
    }
    int code = exitSuccess;
    const auto response = ask(options, ProviderRequest::setSession(std::move(*session)), code);
    if (!response) return code;
    if (response->kind() != ProviderResponse::Kind::ok) return unexpected();
    std::cout << "Session stored: signed in.\n";
    return exitSuccess;
}

int simple(const ControlOptions& options, const ProviderRequest& request, const char* done) {
    int code = exitSuccess;
    const auto response = ask(options, request, code);
    if (!response) return code;
    if (response->kind() != ProviderResponse::Kind::ok) return unexpected();
    std::cout << done << "\n";
    return exitSuccess;
}

int message(const ControlOptions& options) {
    const std::string input(std::istreambuf_iterator<char>(std::cin), {});
    int code = exitSuccess;
    const std::string answer = answerBytes(options, input, code);
    if (code != exitSuccess) return code;
    std::cout.write(answer.data(), static_cast<std::streamsize>(answer.size()));
    std::cout.flush();
    try {
        const auto response = ProviderMessageCodec::decodeResponse(answer);
        if (const auto* error = response.asError()) {
            std::cerr << "verdaquin: " << error->message << "\n";
            return exitErrorAnswer;
        }
    } catch (const std::exception&) {
        // Passed on unchanged; judging it is the caller's business.
    }
    return exitSuccess;
}

} // namespace

std::function<std::optional<int>()> addControlCommands(CLI::App& app) {
    auto options = std::make_shared<ControlOptions>();
    struct Command {
        CLI::App* app;
        std::function<int(const ControlOptions&)> run;
    };
    auto commands = std::make_shared<std::vector<Command>>();
    const auto add = [&](const char* name, const char* description, std::function<int(const ControlOptions&)> run) {
        CLI::App* command = app.add_subcommand(name, description);
        addConnectionOptions(*command, *options);
        commands->push_back({command, std::move(run)});
        return command;
    };

    add("hello", "Ask the running `verdaquin run` whether it answers and whether its proxy runs", hello);
    add("status", "Show the running proxy's status", status)
        ->add_flag("--json", options->json, "Print the status and the host's facts (listen address, mode, pid, counters, root) as JSON");
    add("ca", "Print the root certificate (PEM) of the running proxy", ca)
        ->add_flag("--fingerprint", options->fingerprint, "Print its SHA-256 fingerprint instead");
    add("set-session", "Hand a signed-in session (JSON) to the running proxy", setSession)
        ->add_option("FILE", options->sessionFile, "Session file, or - for standard input")
        ->required();
    add("clear-session", "Remove the stored session (sign out)",
        [](const ControlOptions& o) { return simple(o, ProviderRequest::clearSession(), "Session removed: signed out."); });
    add("refresh-rules", "Fetch the rules from the routing proxy now and wait for the fetch",
        [](const ControlOptions& o) { return simple(o, ProviderRequest::refreshRules(), "Rules refresh finished."); });
    add("widen-certificate", "Re-issue the root certificate so it permits every host in the rules; prints it",
        widenCertificate)
        ->add_flag("--fingerprint", options->fingerprint, "Print its SHA-256 fingerprint instead of the PEM");
    add("message",
        "Send one raw control message read from standard input; print the raw answer (exit 1 for an error answer)",
        message);

    return [options, commands]() -> std::optional<int> {
        for (const auto& command : *commands)
            if (command.app->parsed()) {
                options->locate();
                return command.run(*options);
            }
        return std::nullopt;
    };
}

} // namespace verdaquin
