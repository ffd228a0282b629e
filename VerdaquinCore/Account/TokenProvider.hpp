#pragma once
// TokenProvider: hands out the device's access token for routed requests, refreshing it with the
// stored refresh credential when less than an hour of it is left. Callers on any event loop may
// overlap: while one refresh runs, every further caller joins it and gets its token or its error,
// so a burst of requests sends a single token request. Waiting never blocks a loop thread; each
// caller resumes on its own executor. The refresh itself runs on the HTTP session's loop. A
// waiting caller whose coroutine is cancelled leaves at once (operation_aborted), so a stopping
// engine never has a refresh resuming a caller on a loop that is gone.

#include "VerdaquinCore/Account/SessionStore.hpp"
#include "VerdaquinCore/HTTPClient/HTTPSession.hpp"
#include "VerdaquinCore/Support/Clock.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

namespace verdaquin {

class TokenProvider {
public:
    /// A stored token is reused only while it stays valid for more than this.
    static constexpr std::chrono::seconds expiryMargin{3600};
    /// Lifetime of a token whose answer names none.
    static constexpr std::chrono::seconds defaultLifetime{86400};

    TokenProvider(std::shared_ptr<SessionStore> store, std::shared_ptr<HTTPSession> session,
                  std::shared_ptr<const Clock> clock = Clock::system());
    ~TokenProvider();
    TokenProvider(const TokenProvider&) = delete;
    TokenProvider& operator=(const TokenProvider&) = delete;

    /// The stored token when it stays valid for more than an hour, else a freshly refreshed one.
    /// Throws VerdaquinAuthError (notSignedIn when no session is stored or its API base is not
    /// valid; rejected, network, malformedResponse, denied, expired, http from the refresh).
    boost::asio::awaitable<std::string> validToken();

    /// Always refreshes (or joins the refresh already running) and returns the new token. For a
    /// token the routing proxy refused. Throws as validToken().
    boost::asio::awaitable<std::string> forceRefresh();

    /// The same two for a session the caller has already read from the store for this request,
    /// so that one request reads the session file once.
    boost::asio::awaitable<std::string> validToken(DeviceSession session);
    boost::asio::awaitable<std::string> forceRefresh(DeviceSession session);

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace verdaquin
