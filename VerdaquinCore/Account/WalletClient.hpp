#pragma once
// WalletClient: fetches the signed-in user's wallet figures from the platform for the app side.
// It uses the token it is given as is (no refresh, no retry). Holds no mutable state; usable from
// any thread and any executor.

#include "VerdaquinCore/Account/DeviceSession.hpp"
#include "VerdaquinCore/Account/WalletSnapshot.hpp"
#include "VerdaquinCore/HTTPClient/HTTPSession.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

namespace verdaquin {

class WalletClient {
public:
    explicit WalletClient(std::shared_ptr<HTTPSession> session);

    /// The wallet of `session`'s user, or nothing when the platform has none (404). Throws
    /// VerdaquinAuthError: notSignedIn (API base not valid; nothing sent), rejected (401),
    /// malformedResponse (a 200 that does not decode), network, denied, expired, http.
    boost::asio::awaitable<std::optional<WalletSnapshot>> fetch(DeviceSession session,
                                                                std::string token) const;

    const std::shared_ptr<HTTPSession>& session() const { return session_; }

private:
    std::shared_ptr<HTTPSession> session_;
};

} // namespace verdaquin
