#include "VerdaquinCore/Account/DeviceAuthClient.hpp"

#include "VerdaquinCore/Account/APIBase.hpp"
#include "VerdaquinCore/Account/PlatformRequest.hpp"
#include "VerdaquinCore/Support/Random.hpp"
#include "VerdaquinCore/Support/Url.hpp"

#include <boost/url/parse.hpp>

namespace verdaquin {

namespace {

std::string urlSafeBase64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (rest == 2) out += alphabet[(v >> 6) & 63];
    }
    return out;
}

// The exchange as a free coroutine over copies, so it does not depend on the client object
// outliving the await.
boost::asio::awaitable<DeviceSession> exchangeCredential(std::shared_ptr<HTTPSession> session,
                                                         DeviceApproval approval) {
    auto apiBase = APIBase::validate(approval.apiBase);
    if (!apiBase) throw VerdaquinAuthError::invalidAPIBase();

    HTTPRequest request =
        makePlatformJSONPost(appendingPath(apiBase->url.buffer(), "auth/device/ai-proxy-credential"),
                             Json{{"transferToken", approval.transferToken}});
    // The operation is made before it is awaited: g++ 12 mishandles temporaries (here the
    // by-value arguments) that live inside a co_await expression.
    auto sending = sendPlatformRequest(std::move(session), std::move(request));
    const HTTPResponse response = co_await std::move(sending);

    if (response.status == 410 || response.status == 403) throw VerdaquinAuthError::rejected();
    if (response.status != 200) throw authErrorFromAnswer(response.status, response.body);

    std::string refreshCredential, email;
    try {
        const Json doc = parseJSON(response.body);
        refreshCredential = json::requireString(doc, "refreshCredential");
        email = json::requireString(doc, "userEmail");
    } catch (const JSONDecodeError&) {
        throw VerdaquinAuthError::malformedResponse();
    }
    // The region comes from the validated URL's path, never from the approval's own field.
    co_return DeviceSession{std::move(apiBase->url), std::move(apiBase->region), std::move(email),
                            std::move(refreshCredential)};
}

} // namespace

DeviceAuthClient::DeviceAuthClient(std::shared_ptr<HTTPSession> session, boost::urls::url platform)
    : session_(std::move(session))
    , platform_(std::move(platform)) {}

std::string DeviceAuthClient::makeState() {
    return urlSafeBase64(randomBytes(32));
}

boost::urls::url DeviceAuthClient::signInURL(std::string_view state) const {
    auto parsed = parseAbsoluteURL(appendingPath(platform_.buffer(), "login/app"));
    if (!parsed) return platform_;
    parsed->params().assign({{"state", state}});
    return *parsed;
}

boost::asio::awaitable<DeviceSession> DeviceAuthClient::complete(DeviceApproval approval) const {
    return exchangeCredential(session_, std::move(approval));
}

} // namespace verdaquin
