#pragma once
// FakePlatform: a local stand-in for the platform account service, over real HTTPS on 127.0.0.1
// with a certificate from a test CA for the platform host names. Clients reach it through an
// HTTPSession configured by sessionConfiguration() (connect-to + the test CA), so requests keep
// their real URLs, host names and TLS checks.
//
// It behaves like the service: the credential exchange turns a known one-time transfer token into
// a refresh credential, the token endpoint issues numbered access tokens ("access-1", ...) for a
// known refresh credential, the wallet answers for a bearer token it issued. Tests may replace any
// endpoint's answer, hold token answers until released (to make callers overlap), and count and
// inspect what arrived. Thread-safe; handlers run on the server's threads.

#include "VerdaquinCore/HTTPClient/HTTPSession.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestCA.hpp"
#include "tests/support/TestHTTPServer.hpp"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace verdaquin::test {

class FakePlatform {
public:
    enum class Endpoint { credentialExchange, token, wallet, other };

    /// A service answering for `hosts` (the platform host names), all reached on port 443.
    explicit FakePlatform(std::vector<std::string> hosts);
    ~FakePlatform();
    FakePlatform(const FakePlatform&) = delete;
    FakePlatform& operator=(const FakePlatform&) = delete;

    /// An HTTP session configuration that reaches this service under the platform host names.
    HTTPSessionConfiguration sessionConfiguration() const;

    /// The browser sign-in produced this one-time transfer token; exchanging it yields
    /// `refreshCredential` for `email`. A transfer token works once (then 410).
    void addTransferToken(const std::string& transferToken, const std::string& refreshCredential,
                          const std::string& email);
    /// A refresh credential the token endpoint accepts (others get 401).
    void addRefreshCredential(const std::string& refreshCredential);
    /// The "expiresIn" member of token answers, as raw JSON text; nothing leaves it out.
    void setTokenLifetimeJSON(std::optional<std::string> json);
    /// The wallet body answered to a token this service issued.
    void setWalletBody(std::string json);

    /// Replaces the service's own answer for `endpoint` (until cleared).
    void overrideAnswer(Endpoint endpoint, Response response);
    void clearOverride(Endpoint endpoint);

    /// Token answers wait until released (or the service stops).
    void holdTokenAnswers();
    void releaseTokenAnswers();

    /// Requests received for `endpoint` so far.
    std::size_t count(Endpoint endpoint) const;
    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
        return server_.waitForRequests(count, timeout);
    }
    /// Stops the server: later requests fail in transport.
    void stop();

    /// Which endpoint a request target names ("/api/<region>/v1/ai-proxy/token", ...).
    static Endpoint endpointOf(const std::string& method, const std::string& target);

private:
    Response handle(const RecordedRequest& request);
    Response exchange(const RecordedRequest& request);
    Response token(const RecordedRequest& request);
    Response wallet(const RecordedRequest& request);

    TempDir dir_;
    TestCA ca_;
    std::vector<std::string> hosts_;
    std::string caFile_;

    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool holding_ = false;
    bool stopping_ = false;
    struct Transfer {
        std::string refreshCredential;
        std::string email;
    };
    std::map<std::string, Transfer> transfers_;
    std::set<std::string> refreshCredentials_;
    std::set<std::string> issuedTokens_;
    std::optional<std::string> lifetimeJSON_ = "86400";
    std::string walletBody_ = R"({"currency":"EUR"})";
    std::map<Endpoint, Response> overrides_;
    std::map<Endpoint, std::size_t> counts_;
    std::size_t tokensIssued_ = 0;

    TestHTTPServer server_; // last: stopped and joined before the state above goes away
};

} // namespace verdaquin::test
