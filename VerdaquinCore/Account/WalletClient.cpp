#include "VerdaquinCore/Account/WalletClient.hpp"

#include "VerdaquinCore/Account/APIBase.hpp"
#include "VerdaquinCore/Account/PlatformRequest.hpp"
#include "VerdaquinCore/Support/Url.hpp"

namespace verdaquin {

namespace {

boost::asio::awaitable<std::optional<WalletSnapshot>> fetchWallet(std::shared_ptr<HTTPSession> http,
                                                                  DeviceSession session, std::string token) {
    auto apiBase = APIBase::validate(session.apiBase);
    if (!apiBase) throw VerdaquinAuthError::notSignedIn();

    HTTPRequest request;
    request.method = "GET";
    request.url = appendingPath(apiBase->url.buffer(), "v1/ai-proxy/wallet");
    request.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
    request.idleLimit = platformIdleLimit;
    // Made before it is awaited: g++ 12 mishandles temporaries inside a co_await expression.
    auto sending = sendPlatformRequest(std::move(http), std::move(request));
    const HTTPResponse response = co_await std::move(sending);

    if (response.status == 404) co_return std::nullopt;
    if (response.status == 401) throw VerdaquinAuthError::rejected();
    if (response.status != 200) throw authErrorFromAnswer(response.status, response.body);
    try {
        co_return WalletSnapshot::decodeJSON(response.body);
    } catch (const JSONDecodeError&) {
        throw VerdaquinAuthError::malformedResponse();
    }
}

} // namespace

WalletClient::WalletClient(std::shared_ptr<HTTPSession> session)
    : session_(std::move(session)) {}

boost::asio::awaitable<std::optional<WalletSnapshot>> WalletClient::fetch(DeviceSession session,
                                                                          std::string token) const {
    return fetchWallet(session_, std::move(session), std::move(token));
}

} // namespace verdaquin
