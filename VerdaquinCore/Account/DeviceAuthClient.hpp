#pragma once
// DeviceAuthClient: the app side of device sign-in: the random state value, the browser sign-in
// URL, and the exchange of the browser's one-time transfer token for a long-lived refresh
// credential. Holds no mutable state; usable from any thread and any executor.

#include "VerdaquinCore/Account/DeviceApproval.hpp"
#include "VerdaquinCore/Account/DeviceSession.hpp"
#include "VerdaquinCore/HTTPClient/HTTPSession.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace verdaquin {

class DeviceAuthClient {
public:
    /// `platform` is the platform base URL the sign-in page lives under (normally
    /// Endpoints::platform()).
    DeviceAuthClient(std::shared_ptr<HTTPSession> session, boost::urls::url platform);

    /// 32 random bytes as URL-safe Base64 without padding (43 characters).
    static std::string makeState();

    /// `platform` + "login/app" with the single query item "state"; `platform` itself when no
    /// URL can be built that way.
    boost::urls::url signInURL(std::string_view state) const;

    /// Exchanges the approval's transfer token for a new session (no token yet) with the
    /// normalised API base. Stores nothing. Throws VerdaquinAuthError: invalidAPIBase (nothing
    /// sent), rejected (410, 403), malformedResponse, network, denied, expired, http.
    boost::asio::awaitable<DeviceSession> complete(DeviceApproval approval) const;

    const std::shared_ptr<HTTPSession>& session() const { return session_; }
    const boost::urls::url& platform() const { return platform_; }

private:
    std::shared_ptr<HTTPSession> session_;
    boost::urls::url platform_;
};

} // namespace verdaquin
