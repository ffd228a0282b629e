// The commands around a running (or not yet running) proxy that need no control message of their
// own: `verdaquin env` and `verdaquin exec` (the client environment), `verdaquin rules check`
// (what the proxy would do with a host and request), `verdaquin doctor` (is everything set up, and
// the command that fixes what is not) and `verdaquin trust` (the system's trust store).
// Exit codes: 0 success, 1 failure (doctor: a check failed), 2 usage, 3 no running proxy where one
// is needed; `exec` gives the command's own exit code (127 when it cannot be run).

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "VerdaquinCore/CertificateAuthority/CAConstraints.hpp"
#include "VerdaquinCore/CertificateAuthority/CertificateAuthority.hpp"
#include "VerdaquinCore/Messaging/ProviderMessageCodec.hpp"
#include "VerdaquinCore/InterceptEngine/DoctorCheck.hpp"
#include "VerdaquinCore/Rules/AgentRules.hpp"
#include "VerdaquinCore/Rules/RulesStore.hpp"
#include "VerdaquinCore/Support/Files.hpp"
#include "VerdaquinCore/Support/Log.hpp"
#include "VerdaquinCore/Support/Text.hpp"
#include "VerdaquinCore/Support/Url.hpp"
#include "extension/CABundle.hpp"
#include "extension/ClientChecks.hpp"
#include "extension/ClientEnvironment.hpp"
#include "extension/Commands.hpp"
#include "extension/ControlClient.hpp"
#include "extension/ControlSocket.hpp"
#include "extension/HostFiles.hpp"
#include "extension/LocalProgram.hpp"
#include "extension/NodePreload.hpp"
#include "extension/ProxyLocation.hpp"
#include "extension/RootCertificateInfo.hpp"
#include "extension/RuleExplanation.hpp"
#include "extension/RunInfo.hpp"

namespace verdaquin {

namespace {

constexpr int exitSuccess = 0;
constexpr int exitFailure = 1;
constexpr int exitUsage = 2;
constexpr int exitUnreachable = 3;

constexpr std::string_view defaultProxyURL = "http://127.0.0.1:8743";
constexpr std::string_view trustedRootFile = "/usr/local/share/ca-certificates/verdaquin.crt";
constexpr std::string_view nssNickname = "Verdaquin local root";
// Node keeps its own store and reads extra roots from NODE_EXTRA_CA_CERTS when it starts: set for
// login shells and for systemd user sessions (whose services and desktop apps do not read
// /etc/profile). A value the user set themselves is left alone.
constexpr std::string_view nodeProfileFile = "/etc/profile.d/verdaquin-node-ca.sh";
constexpr std::string_view nodeSessionFile = "/etc/environment.d/60-verdaquin-node-ca.conf";

struct ToolOptions {
    std::string stateDir;
    std::vector<std::string> command;
    std::string host;
    std::string path = "/";
    std::string method = "GET";
    bool install = false;
    bool uninstall = false;
    std::string doctorHost;

    std::filesystem::path stateDirectory() const {
        if (!stateDir.empty()) return stateDir;
        // Under sudo, the person's own state directory rather than root's.
        if (::geteuid() == 0) {
            if (const char* user = std::getenv("SUDO_USER"); user && *user && std::string(user) != "root") {
                if (const passwd* pw = ::getpwnam(user)) return std::filesystem::path(pw->pw_dir) / ".local/state/verdaquin";
            }
        }
        return defaultStateDirectory();
    }
    /// The running proxy's files: this state directory's, or those a root daemon capturing for
    /// this account published.
    ProxyLocation location() const { return ProxyLocation::find(stateDirectory(), !stateDir.empty()); }
    /// " --state-dir DIR" when the state directory is not the default one, for commands we print.
    std::string stateFlag() const {
        if (stateDir.empty() || std::filesystem::path(stateDir) == std::filesystem::path(defaultStateDirectory())) return "";
        return " --state-dir " + ClientEnvironment::shellQuoted(stateDir);
    }
};

std::filesystem::path rootFile(const std::filesystem::path& dir) {
    return dir / CertificateAuthority::certificateFileName;
}

// The client bundle of `location`, brought up to date where it is ours to write; nothing when
// there is no root yet. Throws std::system_error.
std::optional<std::filesystem::path> currentBundle(const ProxyLocation& location) {
    // The daemon that published a bundle keeps it current; the account may not write there.
    if (location.published) {
        auto bundle = CABundle::path(location.directory);
        return std::filesystem::exists(bundle) ? std::optional(bundle) : std::nullopt;
    }
    return CABundle::update(location.directory, HostFiles::systemBundle);
}

// The certificates of the CA files the caller's variables name now, before ours replace them.
std::vector<std::string> earlierCertificates() {
    std::vector<std::string> out;
    for (const char* name : ClientEnvironment::caVariables) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        auto text = readFile(value);
        if (!text) {
            std::cerr << "verdaquin: cannot read " << name << "=" << value << "; its roots are not kept\n";
            continue;
        }
        for (auto& c : CABundle::certificates(*text)) out.push_back(std::move(c));
    }
    return out;
}

// The files that depend on the caller's environment (the bundles with their earlier roots, the
// Node preload) go to the caller's own state directory, which it can always write, also when the
// proxy's files are a daemon's published ones. Throws std::system_error.
ClientEnvironment::Variables callerVariables(const ToolOptions& options, const std::string& proxy,
                                             const std::filesystem::path& proxyDirectory,
                                             const std::filesystem::path& bundle) {
    const auto own = options.stateDirectory();
    createDirectories(own, 0700);
    const auto earlier = earlierCertificates();
    const auto clientBundle = CABundle::withEarlier(bundle, earlier, own);
    const auto nodeExtra = CABundle::nodeExtra(rootFile(proxyDirectory), earlier, HostFiles::systemBundle, own);
    const char* nodeOptions = std::getenv("NODE_OPTIONS");
    return ClientEnvironment::variables(proxy, clientBundle.string(), nodeExtra.string(),
                                        NodePreload::nodeOptions(nodeOptions ? nodeOptions : "", NodePreload::write(own)));
}

// The variables for the running proxy's files, the bundle brought up to date; nothing (with the
// reason printed) when there is no root yet.
std::optional<ClientEnvironment::Variables> clientVariables(const ToolOptions& options, bool quiet = false) {
    const auto location = options.location();
    const auto dir = location.directory;
    std::optional<std::filesystem::path> bundle;
    try {
        bundle = currentBundle(location);
    } catch (const std::exception& e) {
        std::cerr << "verdaquin: cannot write " << CABundle::path(dir).string() << ": " << e.what() << "\n";
        return std::nullopt;
    }
    if (!bundle) {
        std::cerr << "verdaquin: there is no root certificate in " << dir.string()
                  << " yet; start the proxy once: verdaquin run" << options.stateFlag() << "\n";
        return std::nullopt;
    }
    std::string proxy(defaultProxyURL);
    if (auto info = RunInfo::read(dir))
        proxy = info->proxyURL();
    else if (!quiet)
        std::cerr << "verdaquin: no `verdaquin run` is running for " << dir.string() << "; assuming it will listen on "
                  << proxy << "\n";
    try {
        return callerVariables(options, proxy, dir, *bundle);
    } catch (const std::exception& e) {
        std::cerr << "verdaquin: cannot write the client files in " << options.stateDirectory().string() << ": "
                  << e.what() << "\n";
        return std::nullopt;
    }
}

int env(const ToolOptions& options) {
    auto variables = clientVariables(options);
    if (!variables) return exitFailure;
    std::cout << ClientEnvironment::shellExports(*variables);
    return exitSuccess;
}

int exec(const ToolOptions& options) {
    if (options.command.empty()) {
        std::cerr << "verdaquin: exec needs a command: verdaquin exec -- COMMAND [ARGUMENTS]\n";
        return exitUsage;
    }
    auto variables = clientVariables(options);
    if (!variables) return exitFailure;
    for (const auto& [name, value] : *variables) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : options.command) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::cout.flush();
    ::execvp(args[0], args.data());
    std::cerr << "verdaquin: cannot run " << options.command[0] << ": " << std::strerror(errno) << "\n";
    return 127;
}

int rulesCheck(const ToolOptions& options) {
    const auto dir = options.stateDirectory();
    const std::string host = asciiLowercase(trimmed(options.host));
    if (host.empty() || host.find_first_of("/: ") != std::string::npos) {
        std::cerr << "verdaquin: HOST is a host name such as api.anthropic.com (no scheme, port or path)\n";
        return exitUsage;
    }
    if (options.path.empty() || options.path.front() != '/') {
        std::cerr << "verdaquin: PATH starts with \"/\", such as /v1/messages\n";
        return exitUsage;
    }
    // The same rules the proxy would start with: the cached copy when usable, else the built-in set.
    log::setQuiet(true);
    RulesStore store(dir / "rules.json", "", nullptr);
    const auto rules = store.current();
    const bool builtIn = *rules == AgentRules::embeddedDefault();
    const auto root = RootCertificateInfo::fromFile(rootFile(dir));

    std::optional<std::string> permittedBy;
    if (root) {
        permittedBy = root->permittingEntry(host);
    } else {
        // No root yet: the first run issues one permitting these.
        for (const auto& entry : CAConstraints::permittedSubtrees(*rules))
            if (CAConstraints::covers(entry, host)) {
                permittedBy = entry;
                break;
            }
    }
    const auto explanation = RuleExplanation::explain(*rules, host, options.path, options.method);

    std::cout << "Rules:     " << (builtIn ? "built-in" : (dir / "rules.json").string()) << "\n";
    if (explanation.hostEntry)
        std::cout << "Covered:   yes, by host entry \"" << explanation.hostEntry->host << "\"\n";
    else
        std::cout << "Covered:   no host entry matches " << host << "\n";
    std::cout << "Root:      "
              << (permittedBy ? "permits it (\"" + *permittedBy + "\")" : std::string("does not permit it"))
              << (root ? "" : " (no root yet; as the first run would issue it)") << "\n";
    const std::string cutPath = options.path.substr(0, options.path.find('?'));
    std::cout << "Request:   " << options.method << " " << cutPath << "\n";
    if (!explanation.hostEntry || !permittedBy) {
        std::cout << "Decision:  splice (the connection goes to " << host << " untouched)";
        if (explanation.hostEntry && !permittedBy)
            std::cout << "; the root must be widened first: verdaquin widen-certificate" << options.stateFlag();
        std::cout << "\n";
        return exitSuccess;
    }
    if (explanation.pathRule) {
        const auto& rule = *explanation.pathRule;
        std::cout << "Decision:  " << (explanation.decision == RuleDecision::route ? "route" : "direct")
                  << " (path rule \"" << rule.path << "\"" << (rule.method ? " method " + *rule.method : "")
                  << " -> " << textForm(rule.rule) << ", in host entry \"" << explanation.ruleHostEntry->host << "\")\n";
    } else {
        std::cout << "Decision:  direct (no path rule matches: pass-through)\n";
    }
    return exitSuccess;
}

// Installs or removes our root in the user's NSS database (Chromium, Firefox with system NSS),
// where certutil exists; says when it does not. Failures are reported, not fatal.
void updateNSS(const std::filesystem::path& certificate, bool install) {
    const auto certutil = systemProgram("certutil");
    if (!certutil) {
        std::cout << "NSS database (Chromium, Firefox): skipped, certutil is not installed (apt-get install "
                     "libnss3-tools)\n";
        return;
    }
    std::string home;
    if (const char* user = std::getenv("SUDO_USER"); user && *user) {
        if (const passwd* pw = ::getpwnam(user)) home = pw->pw_dir;
    }
    if (home.empty())
        if (const char* h = std::getenv("HOME")) home = h;
    const auto db = std::filesystem::path(home) / ".pki/nssdb";
    if (home.empty() || !std::filesystem::is_directory(db)) {
        std::cout << "NSS database (Chromium, Firefox): skipped, there is none at " << db.string() << "\n";
        return;
    }
    const std::string where = "sql:" + db.string();
    // Every earlier copy goes first, so no old root stays trusted beside the new one.
    while (runQuietly({*certutil, "-d", where, "-D", "-n", std::string(nssNickname)}) == 0) {
    }
    if (install) {
        const auto r =
            runProgram({*certutil, "-d", where, "-A", "-t", "C,,", "-n", std::string(nssNickname), "-i", certificate.string()});
        std::cout << (r.exitCode == 0 ? "Trusted in the NSS database " : "Could not add the root to the NSS database ")
                  << db.string() << "\n";
    } else {
        std::cout << "Removed from the NSS database " << db.string() << "\n";
    }
}

// Has Node trust the system-installed root in every new login shell and user session, or undoes
// exactly that. Failures are reported, not fatal: the system store is trusted either way.
void updateNodeTrust(bool install) {
    const std::filesystem::path profile{nodeProfileFile}, session{nodeSessionFile};
    if (!install) {
        std::error_code ec;
        const bool removed = std::filesystem::remove(profile, ec) | std::filesystem::remove(session, ec);
        if (removed) std::cout << "Node: no longer told to trust the root (" << profile.string() << ", " << session.string() << ")\n";
        return;
    }
    const std::string root(trustedRootFile);
    try {
        writeFileAtomically(profile,
                            "# Written by `verdaquin trust --install`; removed by `verdaquin trust --uninstall`.\n"
                            "# Node keeps its own trust store: it trusts the Verdaquin root through this variable.\n"
                            "[ -n \"${NODE_EXTRA_CA_CERTS:-}\" ] || export NODE_EXTRA_CA_CERTS=" + root + "\n",
                            0644);
        createDirectories(session.parent_path(), 0755);
        writeFileAtomically(session,
                            "# Written by `verdaquin trust --install`; removed by `verdaquin trust --uninstall`.\n"
                            "NODE_EXTRA_CA_CERTS=${NODE_EXTRA_CA_CERTS:-" + root + "}\n",
                            0644);
        std::cout << "Node: trusts the root in new login shells and user sessions (NODE_EXTRA_CA_CERTS, set in "
                  << profile.string() << " and " << session.string() << "); restart running Node programs\n";
    } catch (const std::exception& e) {
        std::cerr << "verdaquin: cannot set NODE_EXTRA_CA_CERTS for new sessions: " << e.what()
                  << "; Node programs need NODE_EXTRA_CA_CERTS=" << root << "\n";
    }
}

// Rebuilds the system store. Never cut short: a rebuild stopped half-way would leave the store
// without some of its roots. --fresh rebuilds every link, so none to a replaced root survives.
bool updateSystemStore() {
    const auto program = systemProgram("update-ca-certificates");
    return program && runProgram({*program, "--fresh"}, {}, std::chrono::hours(1)).exitCode == 0;
}

bool systemTrusts(const std::filesystem::path& certificate) {
    // -no-CAfile: the system's hashed directory only, whatever SSL_CERT_FILE says.
    return runProgram({"openssl", "verify", "-no-CAfile", "-CApath", "/etc/ssl/certs", certificate.string()}).exitCode == 0;
}

int trust(const ToolOptions& options) {
    if (options.install == options.uninstall) {
        std::cerr << "verdaquin: say --install or --uninstall\n";
        return exitUsage;
    }
    if (::geteuid() != 0) {
        std::cerr << "verdaquin: the system trust store belongs to root: sudo verdaquin trust "
                  << (options.install ? "--install" : "--uninstall") << options.stateFlag() << "\n";
        return exitFailure;
    }
    if (!systemProgram("update-ca-certificates")) {
        std::cerr << "verdaquin: update-ca-certificates is missing: apt-get install ca-certificates\n";
        return exitFailure;
    }
    const std::filesystem::path installed{trustedRootFile};
    if (options.uninstall) {
        std::error_code ec;
        const bool existed = std::filesystem::remove(installed, ec);
        if (ec) {
            std::cerr << "verdaquin: cannot remove " << installed.string() << ": " << ec.message() << "\n";
            return exitFailure;
        }
        if (existed && !updateSystemStore()) {
            std::cerr << "verdaquin: update-ca-certificates failed; run it by hand: update-ca-certificates --fresh\n";
            return exitFailure;
        }
        updateNSS(installed, false);
        updateNodeTrust(false);
        std::cout << (existed ? "The Verdaquin root is no longer trusted by the system.\n"
                              : "The Verdaquin root was not in the system store; nothing to remove.\n");
        return exitSuccess;
    }

    const auto dir = options.location().directory;
    const auto root = RootCertificateInfo::fromFile(rootFile(dir));
    if (!root) {
        std::cerr << "verdaquin: there is no root certificate in " << dir.string()
                  << " yet; start the proxy once (verdaquin run" << options.stateFlag() << "), then run this again\n";
        return exitFailure;
    }
    const bool same = readFile(installed) == root->pem;
    if (!same || !systemTrusts(installed)) {
        try {
            createDirectories(installed.parent_path(), 0755);
            // Same name every time: a re-issued root replaces the old one instead of joining it.
            writeFileAtomically(installed, root->pem, 0644);
        } catch (const std::exception& e) {
            std::cerr << "verdaquin: cannot write " << installed.string() << ": " << e.what() << "\n";
            return exitFailure;
        }
        if (!updateSystemStore()) {
            std::cerr << "verdaquin: update-ca-certificates failed; run it by hand: update-ca-certificates --fresh\n";
            return exitFailure;
        }
    }
    updateNSS(installed, true);
    updateNodeTrust(true);
    std::cout << (same ? "The Verdaquin root is trusted by the system (it already was).\n"
                       : "The Verdaquin root is now trusted by the system (" + installed.string() + ").\n")
              << "SHA-256 fingerprint: " << root->sha256Fingerprint << "\n";
    return exitSuccess;
}

// ---- doctor ----

// The doctor's lines: "ok", "FAIL" with the command that fixes it, "note" for what is worth
// knowing but breaks nothing, "skip" for a check that cannot run here.
class DoctorReport {
public:
    void ok(const std::string& what) { std::cout << "ok    " << what << "\n"; }
    void note(const std::string& what) { std::cout << "note  " << what << "\n"; }
    void skip(const std::string& what) { std::cout << "skip  " << what << "\n"; }
    void fail(const std::string& what, const std::string& fix) {
        ++failures_;
        std::cout << "FAIL  " << what << "\n      fix: " << fix << "\n";
    }
    int finish() const {
        if (failures_ == 0) {
            std::cout << "Everything works.\n";
            return exitSuccess;
        }
        std::cout << failures_ << " problem" << (failures_ == 1 ? "" : "s") << " found.\n";
        return exitFailure;
    }

private:
    int failures_ = 0;
};

// How this shell's clients reach the proxy: through the proxy variables, through the capture
// (transparent mode, no variables), or not at all.
enum class Route { environment, capture, none };

// The proxy this shell's clients are told to use, as they read it: HTTPS_PROXY first, then the
// lower-case form.
std::string shellProxy() {
    for (const char* name : {"HTTPS_PROXY", "https_proxy"})
        if (const char* value = std::getenv(name); value && *value) return value;
    return "";
}

// Whether a client told `proxyURL` connects to the listener at `listen` ("ADDRESS:PORT"): plain
// http, the same port, and the same address or, for a loopback listener, "localhost".
bool pointsAt(const std::string& proxyURL, const std::string& listen) {
    auto url = parseAbsoluteURL(proxyURL.find("://") == std::string::npos ? "http://" + proxyURL : proxyURL);
    if (!url || url->scheme() != "http") return false;
    const auto colon = listen.rfind(':');
    if (colon == std::string::npos) return false;
    std::string address = listen.substr(0, colon);
    if (address.size() > 1 && address.front() == '[') address = address.substr(1, address.size() - 2);
    const std::string port = url->has_port() ? std::string(url->port()) : "80";
    if (port != listen.substr(colon + 1)) return false;
    std::string host = url->host_address();
    if (host == address) return true;
    const bool loopbackListener = address == "127.0.0.1" || address == "::1" || address == "0.0.0.0" || address == "::";
    return loopbackListener && (host == "localhost" || host == "127.0.0.1" || (address != "127.0.0.1" && host == "::1"));
}

Route checkRoute(DoctorReport& report, const ToolOptions& options, const RunInfo& info) {
    const std::string evalEnv = "eval \"$(verdaquin env" + options.stateFlag() + ")\"";
    const std::string proxy = shellProxy();
    if (!proxy.empty()) {
        if (pointsAt(proxy, info.listen)) {
            report.ok("HTTPS_PROXY points at the running proxy (" + proxy + ")");
        } else {
            report.fail("HTTPS_PROXY is " + proxy + " but the proxy listens on " + info.listen +
                            ": this shell's clients send their requests elsewhere",
                        evalEnv);
        }
        return Route::environment;
    }
    if (info.mode == "transparent") {
        report.ok("no HTTPS_PROXY here: this shell's connections are captured (transparent mode)");
        return Route::capture;
    }
    report.fail("HTTPS_PROXY is not set in this shell: its clients go straight to the providers", evalEnv);
    return Route::none;
}

// The system store matters to clients that get no variables of ours: in transparent mode, or
// for programs started outside a shell set up with `verdaquin env`.
void checkTrust(DoctorReport& report, const ToolOptions& options, const std::filesystem::path& dir,
                const RootCertificateInfo& root, Route route) {
    const std::string trustFix = "sudo verdaquin trust --install" + options.stateFlag();
    if (systemTrusts(rootFile(dir)))
        report.ok("the system store trusts the root (" + root.sha256Fingerprint.substr(0, 16) + "...)");
    else if (route == Route::environment)
        report.note("the system store does not trust the root: clients set up with verdaquin's environment trust it "
                    "through its variables; for programs started elsewhere: " + trustFix);
    else
        report.fail("the system store does not trust the root (only clients given verdaquin's environment do)", trustFix);
    const auto bundle = readFile(CABundle::path(dir));
    if (bundle && bundle->find(root.pem) != std::string::npos)
        report.ok("the client bundle " + CABundle::path(dir).string() + " holds the current root");
    else
        report.fail("the client bundle " + CABundle::path(dir).string() + " lacks the current root",
                    "eval \"$(verdaquin env" + options.stateFlag() + ")\"");
}

// A covered host the root may sign for: the given one, api.anthropic.com, or the first such rule.
std::string doctorHost(const ToolOptions& options, const std::filesystem::path& dir, const RootCertificateInfo& root) {
    if (!options.doctorHost.empty()) return options.doctorHost;
    log::setQuiet(true);
    RulesStore store(dir / "rules.json", "", nullptr);
    const auto rules = store.current();
    std::string host = "api.anthropic.com";
    if (rules->covers(host) && root.permittingEntry(host)) return host;
    for (const auto& entry : rules->hosts)
        if (entry.host.find('*') == std::string::npos && root.permittingEntry(entry.host)) return entry.host;
    return host;
}

std::string randomToken() {
    std::random_device random;
    std::string token;
    char piece[9];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(piece, sizeof piece, "%08x", static_cast<unsigned>(random()));
        token += piece;
    }
    return token;
}

// What a client's failure means on this route and the command that mends it. `withEnvironment`:
// the same client given verdaquin's variables reached the engine.
void reportClient(DoctorReport& report, const ToolOptions& options, const clientChecks::Check& check,
                  clientChecks::Outcome outcome, const std::string& why, Route route, bool withEnvironment) {
    using clientChecks::Outcome;
    const std::string flag = options.stateFlag();
    const std::string evalEnv = "eval \"$(verdaquin env" + flag + ")\"   (or for one command: verdaquin exec" + flag +
                                " -- COMMAND)";
    const bool node = check.program == "node";
    if (route == Route::capture) {
        if (outcome == Outcome::untrusted)
            report.fail(check.name + ": does not trust the Verdaquin root (" + why + ")",
                        "sudo verdaquin trust --install" + flag +
                            (node ? ", then start it from a new login shell (Node reads NODE_EXTRA_CA_CERTS there)" : ""));
        else
            report.fail(check.name + ": its request was not captured (" + why + ")",
                        "check that this account's connections are captured (verdaquin status), or " + evalEnv);
        return;
    }
    std::string what = check.name + (outcome == Outcome::untrusted ? ": does not trust the Verdaquin root ("
                                                                   : ": goes around the proxy (") + why + ")";
    const char* nodeOptions = std::getenv("NODE_OPTIONS");
    if (node && outcome == Outcome::around &&
        (!nodeOptions || std::string_view(nodeOptions).find(NodePreload::fileName) == std::string_view::npos))
        what += "; Node's fetch and https module ignore HTTPS_PROXY without the preload verdaquin's environment "
                "adds to NODE_OPTIONS";
    if (withEnvironment)
        report.fail(what, evalEnv);
    else if (outcome == Outcome::untrusted)
        report.fail(what + ", also with verdaquin's environment",
                    "verdaquin widen-certificate" + flag + "   (then sudo verdaquin trust --install" + flag +
                        " if it was trusted)");
    else
        report.fail(what + ", also with verdaquin's environment",
                    "check NO_PROXY and what the rules say: verdaquin rules check" + flag + " HOST");
}

// Each installed client's own stack asks the engine for the doctor's path on a covered host, as
// this shell runs it; a failure is tried again with verdaquin's environment to tell which fix helps.
void checkClients(DoctorReport& report, const ToolOptions& options, const std::string& host, Route route) {
    const std::string token = randomToken();
    const std::string url = "https://" + host + std::string(doctorCheck::pathPrefix) + token;
    const std::string expected = doctorCheck::expectedText(token);
    const auto goFile = std::filesystem::temp_directory_path() / ("verdaquin-doctor-" + token + ".go");
    const auto full = route == Route::capture ? std::nullopt : clientVariables(options, true);
    bool goWritten = false;
    for (const auto& check : clientChecks::checks(url, goFile.string())) {
        const auto program = programOnPath(check.program);
        if (!program) {
            report.skip(check.name + ": " + check.program + " is not installed");
            continue;
        }
        if (check.program == "go" && !goWritten) {
            writeFileAtomically(goFile, clientChecks::goSource(), 0600);
            goWritten = true;
        }
        std::vector<std::string> argv{*program};
        argv.insert(argv.end(), check.arguments.begin(), check.arguments.end());
        const auto here = runProgram(argv, {}, check.timeout);
        const auto outcome = clientChecks::classify(here.exitCode, here.output, expected);
        if (outcome == clientChecks::Outcome::notInstalled) {
            report.skip(check.name + ": not installed");
        } else if (outcome == clientChecks::Outcome::reached) {
            report.ok(check.name + ": its own HTTPS reached the proxy and trusted the root (" + host + ")");
        } else {
            bool fixed = false;
            if (full) {
                const auto withEnvironment = runProgram(argv, *full, check.timeout);
                fixed = clientChecks::classify(withEnvironment.exitCode, withEnvironment.output, expected) ==
                        clientChecks::Outcome::reached;
            }
            reportClient(report, options, check, outcome, clientChecks::reason(here.output), route, fixed);
        }
    }
    std::error_code ignored;
    if (goWritten) std::filesystem::remove(goFile, ignored);
}

int doctor(const ToolOptions& options) {
    const auto location = options.location();
    const auto dir = location.directory;
    DoctorReport report;
    bool running = false;
    try {
        const auto answer = ProviderMessageCodec::decodeResponse(ControlClient(location.controlSocket, std::chrono::seconds(10))
                                                                     .exchange(ProviderMessageCodec::encode(ProviderRequest::hello())));
        running = answer.asHello() && answer.asHello()->engineRunning;
    } catch (const std::exception&) {
    }
    const auto info = RunInfo::read(dir);
    if (running && info)
        report.ok("the proxy answers (" + info->mode + " mode, " + info->listen + ")");
    else
        report.fail("no running proxy answers at " + location.controlSocket.string(), "verdaquin run" + options.stateFlag());
    const auto root = RootCertificateInfo::fromFile(rootFile(dir));
    if (!root) {
        report.fail("no root certificate in " + dir.string(), "verdaquin run" + options.stateFlag());
        return report.finish();
    }
    const Route route = running && info ? checkRoute(report, options, *info) : Route::none;
    checkTrust(report, options, dir, *root, route);
    if (!running || !info) return report.finish();
    checkClients(report, options, doctorHost(options, dir, *root), route);
    return report.finish();
}

void addStateDir(CLI::App& command, ToolOptions& options) {
    command.add_option("--state-dir", options.stateDir, "State directory (default: " + defaultStateDirectory() + ")");
}

} // namespace

std::function<std::optional<int>()> addToolCommands(CLI::App& app) {
    auto options = std::make_shared<ToolOptions>();

    auto* envCommand = app.add_subcommand(
        "env", "Print shell exports that point clients at the proxy and its root; use: eval \"$(verdaquin env)\"");
    addStateDir(*envCommand, *options);

    auto* execCommand = app.add_subcommand("exec", "Run a command with the proxy and its root set up: verdaquin exec -- CMD [ARGS]");
    addStateDir(*execCommand, *options);
    execCommand->add_option("command", options->command, "The command and its arguments")->required();
    execCommand->prefix_command(false);

    auto* rulesCommand = app.add_subcommand("rules", "Ask the rules");
    rulesCommand->require_subcommand(1);
    auto* checkCommand = rulesCommand->add_subcommand(
        "check", "What the proxy does with a host and request: covered, permitted by the root, and the decision");
    addStateDir(*checkCommand, *options);
    checkCommand->add_option("HOST", options->host, "Host name")->required();
    checkCommand->add_option("PATH", options->path, "Request path (query ignored)")->capture_default_str();
    checkCommand->add_option("METHOD", options->method, "Request method")->capture_default_str();

    auto* doctorCommand =
        app.add_subcommand("doctor", "Check the proxy, this shell's HTTPS_PROXY and trust, and each installed client's own HTTPS through the proxy");
    addStateDir(*doctorCommand, *options);
    doctorCommand->add_option("--host", options->doctorHost, "Covered host the clients ask (default: one the rules cover)");

    auto* trustCommand = app.add_subcommand("trust", "Add the root to the system trust store, or remove it (as root)");
    addStateDir(*trustCommand, *options);
    trustCommand->add_flag("--install", options->install, "Trust the current root (replacing an earlier one)");
    trustCommand->add_flag("--uninstall", options->uninstall, "Stop trusting it");

    return [=]() -> std::optional<int> {
        if (envCommand->parsed()) return env(*options);
        if (execCommand->parsed()) return exec(*options);
        if (checkCommand->parsed()) return rulesCheck(*options);
        if (doctorCommand->parsed()) return doctor(*options);
        if (trustCommand->parsed()) return trust(*options);
        (void)exitUnreachable;
        return std::nullopt;
    };
}

} // namespace verdaquin
