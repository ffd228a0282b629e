// The account commands: `verdaquin sign-in` (browser sign-in: the sign-in page, the approval link
// pasted or handed over by the desktop's link handler, the credential exchange, the session handed
// to the running proxy or stored), `verdaquin sign-out` and `verdaquin wallet`.
// Exit codes as the control commands: 0 success, 1 failure, 2 usage or bad input.

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "VerdaquinCore/Account/DeviceAuthClient.hpp"
#include "VerdaquinCore/Account/Endpoints.hpp"
#include "VerdaquinCore/Account/SessionStore.hpp"
#include "VerdaquinCore/Account/TokenProvider.hpp"
#include "VerdaquinCore/Account/VerdaquinAuthError.hpp"
#include "VerdaquinCore/Account/WalletClient.hpp"
#include "VerdaquinCore/Messaging/ProviderMessageCodec.hpp"
#include "VerdaquinCore/Support/Files.hpp"
#include "VerdaquinCore/Support/Log.hpp"
#include "VerdaquinCore/Support/Url.hpp"
#include "extension/ApprovalLink.hpp"
#include "extension/Commands.hpp"
#include "extension/ControlClient.hpp"
#include "extension/ControlSocket.hpp"
#include "extension/HostFiles.hpp"
#include "extension/LocalProgram.hpp"
#include "extension/ProxyLocation.hpp"

namespace verdaquin {

namespace {

constexpr int exitSuccess = 0;
constexpr int exitFailure = 1;
constexpr int exitUsage = 2;

struct AccountOptions {
    std::string stateDir;
    std::string controlSocket;
    bool json = false;
    bool noBrowser = false;
    double waitSeconds = 600;
    std::string approval;
    // Seams for tests and staging: another platform base, extra roots, connect-to overrides, a
    // fixed state value.
    std::string platformBase;
    std::vector<std::string> caFiles;
    std::vector<std::string> connectTo;
    std::string fixedState;

    std::filesystem::path stateDirectory() const {
        return stateDir.empty() ? std::filesystem::path(defaultStateDirectory()) : std::filesystem::path(stateDir);
    }
    std::filesystem::path socketPath() const {
        return ProxyLocation::find(stateDirectory(), !stateDir.empty(), controlSocket).controlSocket;
    }
};

// One event loop on a thread of its own with an HTTP session for the platform requests; the
// session ends on its loop before the loop goes.
class PlatformConnection {
public:
    explicit PlatformConnection(const AccountOptions& options) {
        HTTPSessionConfiguration configuration;
        configuration.extraCAFiles = options.caFiles;
        for (const auto& text : options.connectTo) {
            auto parsed = ConnectTo::parse(text);
            if (!parsed) throw std::invalid_argument("--connect-to takes HOST:PORT:ADDR:PORT, not '" + text + "'");
            configuration.connectTo.push_back(*parsed);
        }
        thread_ = std::thread([this] { io_.run(); });
        session_ = HTTPSession::create(io_.get_executor(), configuration);
    }
    ~PlatformConnection() {
        std::promise<void> done;
        boost::asio::post(io_, [&] {
            session_->shutdown();
            done.set_value();
        });
        done.get_future().wait();
        session_.reset();
        work_.reset();
        io_.stop();
        thread_.join();
    }
    const std::shared_ptr<HTTPSession>& session() const { return session_; }

    template <typename T> T run(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
    }

private:
    boost::asio::io_context io_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
    std::thread thread_;
    std::shared_ptr<HTTPSession> session_;
};

boost::asio::awaitable<DeviceSession> completeSignIn(std::shared_ptr<HTTPSession> session, boost::urls::url platform,
                                                     DeviceApproval approval) {
    DeviceAuthClient client(std::move(session), std::move(platform));
    auto completing = client.complete(std::move(approval));
    DeviceSession result = co_await std::move(completing);
    co_return result;
}

boost::asio::awaitable<std::optional<WalletSnapshot>> fetchWallet(std::shared_ptr<HTTPSession> session,
                                                                   std::shared_ptr<SessionStore> store,
                                                                   DeviceSession signedIn) {
    TokenProvider tokens(store, session);
    auto gettingToken = tokens.validToken(signedIn);
    std::string token = co_await std::move(gettingToken);
    // The refresh may have stored a new token; the wallet request wants the session as stored.
    WalletClient wallet(session);
    auto fetching = wallet.fetch(store->load().value_or(signedIn), std::move(token));
    auto snapshot = co_await std::move(fetching);
    co_return snapshot;
}

enum class Handover { handed, noProxy, refused };

// Sends one request to the running proxy. noProxy when none answers.
Handover handToProxy(const AccountOptions& options, const ProviderRequest& request) {
    ControlClient client(options.socketPath(), std::chrono::seconds(30));
    try {
        const auto answer = ProviderMessageCodec::decodeResponse(client.exchange(ProviderMessageCodec::encode(request)));
        if (const auto* error = answer.asError()) {
            std::cerr << "verdaquin: the running proxy answered: " << error->message << "\n";
            return Handover::refused;
        }
        return Handover::handed;
    } catch (const ControlClientError& e) {
        if (e.kind() == ControlClientError::Kind::unreachable) return Handover::noProxy;
        std::cerr << "verdaquin: " << e.what() << "\n";
        return Handover::refused;
    } catch (const std::exception&) {
        std::cerr << "verdaquin: the running proxy sent an answer this command does not understand\n";
        return Handover::refused;
    }
}

// Removes the sign-in's files however it ends.
struct PendingSignIn {
    std::filesystem::path pending, approval;
    ~PendingSignIn() {
        std::error_code ignored;
        std::filesystem::remove(pending, ignored);
        std::filesystem::remove(approval, ignored);
    }
};

bool desktopPresent() {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (display && *display) || (wayland && *wayland);
}

// A desktop entry for "verdaquin:" links that hands them to the waiting sign-in of this state
// directory. Desktop entries quote arguments in double quotes with \ " ` $ escaped.
std::string desktopQuoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

void registerLinkHandler(const std::filesystem::path& stateDirectory) {
    std::filesystem::path applications;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
        applications = std::filesystem::path(data) / "applications";
    else if (const char* home = std::getenv("HOME"); home && *home)
        applications = std::filesystem::path(home) / ".local/share/applications";
    else
        return;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return;
    const std::string entry = "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Verdaquin sign-in\n"
                              "Comment=Hands a Verdaquin sign-in link to the waiting verdaquin sign-in\n"
                              "Exec=" +
                              desktopQuoted(self.string()) + " sign-in --state-dir " +
                              desktopQuoted(std::filesystem::absolute(stateDirectory).string()) +
                              " --approval %u\n"
                              "MimeType=x-scheme-handler/verdaquin;\n"
                              "NoDisplay=true\n"
                              "Terminal=false\n";
    try {
        createDirectories(applications, 0755);
        writeFileAtomically(applications / "verdaquin-sign-in.desktop", entry, 0644);
    } catch (const std::exception&) {
        return; // pasting the link still works
    }
    if (programOnPath("xdg-mime"))
        runQuietly({"xdg-mime", "default", "verdaquin-sign-in.desktop", "x-scheme-handler/verdaquin"});
    if (programOnPath("update-desktop-database")) runQuietly({"update-desktop-database", applications.string()});
}

// Reads what the person pastes, a line at a time, without blocking past `deadline`; also
// watches for a link handed over through the state directory.
class ApprovalWaiter {
public:
    explicit ApprovalWaiter(std::filesystem::path handedOver) : handedOver_(std::move(handedOver)) {}

    /// The next candidate link text, or nothing when the deadline passed.
    std::optional<std::string> next(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            if (auto handed = readFile(handedOver_)) {
                std::error_code ignored;
                std::filesystem::remove(handedOver_, ignored);
                return handed;
            }
            if (auto line = takeLine()) return line;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            const int slice = static_cast<int>(std::min<long long>(left.count(), 200));
            if (stdinOpen_) {
                pollfd p{0, POLLIN, 0};
                if (::poll(&p, 1, slice) > 0) readInput();
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(slice));
            }
        }
    }

private:
    void readInput() {
        char buffer[4096];
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) {
            stdinOpen_ = false;
            // A last line without its newline still counts.
            if (!pending_.empty()) pending_ += '\n';
            return;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
    std::optional<std::string> takeLine() {
        for (;;) {
            const auto newline = pending_.find('\n');
            if (newline == std::string::npos) return std::nullopt;
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            if (line.find_first_not_of(" \t\r") != std::string::npos) return line;
        }
    }

    std::filesystem::path handedOver_;
    bool stdinOpen_ = true;
    std::string pending_;
};

std::optional<boost::urls::url> platformOf(const AccountOptions& options) {
    if (options.platformBase.empty()) return Endpoints::platform();
    return parseAbsoluteURL(options.platformBase);
}

int deliverApproval(const AccountOptions& options) {
    auto parsed = ApprovalLink::parse(options.approval);
    if (const auto* problem = std::get_if<std::string>(&parsed)) {
        std::cerr << "verdaquin: " << *problem << "\n";
        return exitUsage;
    }
    const auto dir = options.stateDirectory();
    const auto pending = readFile(HostFiles::in(dir, HostFiles::signInPending));
    if (!pending || ::kill(std::atoi(pending->c_str()), 0) != 0) {
        std::cerr << "verdaquin: no `verdaquin sign-in` is waiting for this link; start one with: verdaquin sign-in\n";
        return exitFailure;
    }
    try {
        writeFileAtomically(HostFiles::in(dir, HostFiles::signInApproval), options.approval, 0600);
    } catch (const std::exception& e) {
        std::cerr << "verdaquin: cannot hand the link to the waiting sign-in: " << e.what() << "\n";
        return exitFailure;
    }
    std::cout << "The sign-in link went to the waiting `verdaquin sign-in`.\n";
    return exitSuccess;
}

int signIn(const AccountOptions& options) {
    if (!options.approval.empty()) return deliverApproval(options);
    const auto platform = platformOf(options);
    if (!platform) {
        std::cerr << "verdaquin: --platform-base must be an absolute URL\n";
        return exitUsage;
    }
    const auto dir = options.stateDirectory();
    try {
        createDirectories(dir, 0700);
    } catch (const std::exception& e) {
        std::cerr << "verdaquin: cannot create the state directory " << dir.string() << ": " << e.what() << "\n";
        return exitFailure;
    }

    const std::string state = options.fixedState.empty() ? DeviceAuthClient::makeState() : options.fixedState;
    PendingSignIn files{HostFiles::in(dir, HostFiles::signInPending), HostFiles::in(dir, HostFiles::signInApproval)};
    std::error_code ignored;
    std::filesystem::remove(files.approval, ignored); // left by an earlier attempt
    try {
        writeFileAtomically(files.pending, std::to_string(::getpid()), 0600);
    } catch (const std::exception& e) {
        std::cerr << "verdaquin: cannot write " << files.pending.string() << ": " << e.what() << "\n";
        return exitFailure;
    }

    std::unique_ptr<PlatformConnection> connection;
    try {
        connection = std::make_unique<PlatformConnection>(options);
    } catch (const std::exception& e) {
        std::cerr << "verdaquin: " << e.what() << "\n";
        return exitUsage;
    }
    const std::string url(DeviceAuthClient(connection->session(), *platform).signInURL(state).buffer());
    std::cout << "Sign in to Verdaquin in your browser:\n  " << url << "\n";
    const bool desktop = !options.noBrowser && desktopPresent();
    if (desktop) {
        registerLinkHandler(dir);
        if (programOnPath("xdg-open") && runQuietly({"xdg-open", url}) == 0)
            std::cout << "(opened in your browser)\n";
    }
    std::cout << "When the page shows a link starting with \"verdaquin:sign-in\", paste it here and press Enter"
              << (desktop ? " (or let the browser open it with Verdaquin)" : "") << ".\n"
              << std::flush;

    ApprovalWaiter waiter(files.approval);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long long>(std::min(options.waitSeconds, 86400.0) * 1000));
    std::optional<ApprovalLink> link;
    while (!link) {
        const auto text = waiter.next(deadline);
        if (!text) {
            std::cerr << "verdaquin: no sign-in link arrived in time; run verdaquin sign-in again\n";
            return exitFailure;
        }
        auto parsed = ApprovalLink::parse(*text);
        if (const auto* problem = std::get_if<std::string>(&parsed)) {
            std::cerr << "verdaquin: " << *problem << "; paste the link again\n";
            continue;
        }
        // Any web page can open a "verdaquin:" link, which the link handler passes on: a link of
        // another sign-in must not end this one.
        if (std::get<ApprovalLink>(parsed).state != state) {
            std::cerr << "verdaquin: ignored a sign-in link that belongs to another sign-in\n";
            continue;
        }
        link = std::get<ApprovalLink>(std::move(parsed));
    }

    DeviceSession session;
    try {
        session = connection->run(completeSignIn(connection->session(), *platform, std::move(link->approval)));
    } catch (const VerdaquinAuthError& e) {
        std::cerr << "verdaquin: " << e.errorDescription() << "\n";
        return exitFailure;
    } catch (const std::exception& e) {
        std::cerr << "verdaquin: the sign-in failed: " << e.what() << "\n";
        return exitFailure;
    }

    switch (handToProxy(options, ProviderRequest::setSession(session))) {
    case Handover::handed:
        std::cout << "Signed in as " << session.email << "; the running proxy uses the session now.\n";
        return exitSuccess;
    case Handover::refused:
        return exitFailure;
    case Handover::noProxy:
        break;
    }
    try {
        SessionStore(dir / "session.json").save(session);
    } catch (const std::exception& e) {
        std::cerr << "verdaquin: cannot store the session in " << dir.string() << ": " << e.what() << "\n";
        return exitFailure;
    }
    std::cout << "Signed in as " << session.email << "; `verdaquin run` will use the session.\n";
    return exitSuccess;
}

int signOut(const AccountOptions& options) {
    const auto file = options.stateDirectory() / "session.json";
    const bool wasSignedIn = SessionStore(file).load().has_value();
    switch (handToProxy(options, ProviderRequest::clearSession())) {
    case Handover::handed:
        break;
    case Handover::refused:
        return exitFailure;
    case Handover::noProxy:
        SessionStore(file).clear();
        break;
    }
    std::cout << (wasSignedIn ? "Signed out.\n" : "Signed out (there was no session).\n");
    return exitSuccess;
}

std::string amount(std::int64_t minor) {
    std::ostringstream out;
    const std::int64_t whole = minor / 100, cents = (minor < 0 ? -minor : minor) % 100;
    out << (minor < 0 && whole == 0 ? "-" : "") << whole << '.' << std::setw(2) << std::setfill('0') << cents;
    return out.str();
}

int wallet(const AccountOptions& options) {
    auto store = std::make_shared<SessionStore>(options.stateDirectory() / "session.json");
    const auto session = store->load();
    if (!session) {
        std::cerr << "verdaquin: " << VerdaquinAuthError::notSignedIn().errorDescription()
                  << " Sign in with: verdaquin sign-in\n";
        return exitFailure;
    }
    std::optional<WalletSnapshot> snapshot;
    try {
        PlatformConnection connection(options);
        snapshot = connection.run(fetchWallet(connection.session(), store, *session));
    } catch (const VerdaquinAuthError& e) {
        std::cerr << "verdaquin: " << e.errorDescription() << "\n";
        return exitFailure;
    } catch (const std::invalid_argument& e) {
        std::cerr << "verdaquin: " << e.what() << "\n";
        return exitUsage;
    } catch (const std::exception& e) {
        std::cerr << "verdaquin: the wallet could not be fetched: " << e.what() << "\n";
        return exitFailure;
    }
    if (options.json) {
        std::cout << (snapshot ? snapshot->encodeJSON() : "null") << "\n";
        return exitSuccess;
    }
    if (!snapshot) {
        std::cout << "No wallet for " << session->email << ".\n";
        return exitSuccess;
    }
    const auto line = [&](const char* label, const std::optional<std::int64_t>& value) {
        std::cout << label << (value ? amount(*value) + " " + snapshot->currency : "-") << "\n";
    };
    std::cout << "Wallet of " << session->email << "\n";
    if (snapshot->periodStart || snapshot->periodEnd)
        std::cout << "Period:     " << (snapshot->periodStart ? formatISO8601(*snapshot->periodStart) : "?") << " to "
                  << (snapshot->periodEnd ? formatISO8601(*snapshot->periodEnd) : "?") << "\n";
    line("Limit:      ", snapshot->limitMinor);
    line("Spent:      ", snapshot->spentMinor);
    line("Remaining:  ", snapshot->remainingMinor);
    line("Saved:      ", snapshot->savedMinor);
    return exitSuccess;
}

void addCommonOptions(CLI::App& command, AccountOptions& options) {
    command.add_option("--state-dir", options.stateDir, "State directory (default: " + defaultStateDirectory() + ")");
    command.add_option("--control-socket", options.controlSocket,
                       "Control socket of the running `verdaquin run` (default: control.sock in the state directory, "
                       "else the one a root daemon capturing for this account opened to it)");
}

void addPlatformOptions(CLI::App& command, AccountOptions& options) {
    // Hidden: for tests and staging.
    command.add_option("--platform-base", options.platformBase)->group("");
    command.add_option("--ca-file", options.caFiles)->group("")->check(CLI::ExistingFile);
    command.add_option("--connect-to", options.connectTo)->group("");
}

} // namespace

std::function<std::optional<int>()> addAccountCommands(CLI::App& app) {
    auto options = std::make_shared<AccountOptions>();
    auto* signInCommand = app.add_subcommand(
        "sign-in", "Sign in through the browser and hand the session to the running proxy (or store it)");
    addCommonOptions(*signInCommand, *options);
    addPlatformOptions(*signInCommand, *options);
    signInCommand->add_flag("--no-browser", options->noBrowser, "Only print the sign-in page's address");
    signInCommand->add_option("--wait", options->waitSeconds, "Seconds to wait for the sign-in link")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    signInCommand->add_option("--approval", options->approval,
                              "Hand a verdaquin:sign-in link to the `verdaquin sign-in` waiting for it");
    signInCommand->add_option("--state", options->fixedState)->group("");

    auto* signOutCommand = app.add_subcommand("sign-out", "Remove the session (from the running proxy, or the stored one)");
    addCommonOptions(*signOutCommand, *options);

    auto* walletCommand = app.add_subcommand("wallet", "Show the signed-in user's wallet: limit, spent, remaining, saved");
    addCommonOptions(*walletCommand, *options);
    addPlatformOptions(*walletCommand, *options);
    walletCommand->add_flag("--json", options->json, "Print the wallet as JSON (null when there is none)");

    return [options, signInCommand, signOutCommand, walletCommand]() -> std::optional<int> {
        // The account layer logs its own failures; the person reads the command's sentence instead.
        if (signInCommand->parsed() || signOutCommand->parsed() || walletCommand->parsed()) log::setQuiet(true);
        if (signInCommand->parsed()) return signIn(*options);
        if (signOutCommand->parsed()) return signOut(*options);
        if (walletCommand->parsed()) return wallet(*options);
        return std::nullopt;
    };
}

} // namespace verdaquin
