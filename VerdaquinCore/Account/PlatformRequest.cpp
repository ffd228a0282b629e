#include "VerdaquinCore/Account/PlatformRequest.hpp"

#include "VerdaquinCore/Support/Log.hpp"

#include <boost/url/parse.hpp>
#include <optional>

namespace verdaquin {

namespace {
// Only the path: queries are never logged (a sign-in URL's query holds the state value).
std::string pathForLog(std::string_view url) {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed || url.empty()) return "?";
    return std::string(parsed->encoded_path());
}

std::optional<std::string> nonEmptyString(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    std::string value = it->get<std::string>();
    if (value.empty()) return std::nullopt;
    return value;
}
} // namespace

HTTPRequest makePlatformJSONPost(std::string url, const Json& body) {
    HTTPRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = RequestBody::fromBytes(writeJSON(body));
    request.idleLimit = platformIdleLimit;
    return request;
}

boost::asio::awaitable<HTTPResponse> sendPlatformRequest(std::shared_ptr<HTTPSession> session,
                                                         HTTPRequest request) {
    const std::string path = pathForLog(request.url);
    HTTPResponse response;
    try {
        // Made before it is awaited: g++ 12 mishandles temporaries inside a co_await expression.
        auto sending = session->send(std::move(request));
        response = co_await std::move(sending);
    } catch (const URLError& error) {
        auto failure = VerdaquinAuthError::network(error);
        log::auth().error("{} network failure: {} {}", path, failure.urlErrorCode(),
                          failure.urlErrorDescription());
        throw failure;
    }
    if (response.status < 100 || response.status > 999) throw VerdaquinAuthError::malformedResponse();
    if (response.status < 200 || response.status > 299)
        log::auth().error("{} -> HTTP {} {}", path, response.status,
                          authErrorFromAnswer(response.status, response.body).logDescription());
    co_return response;
}

VerdaquinAuthError authErrorFromAnswer(int status, std::string_view body) {
    std::optional<std::string> code, message;
    try {
        const Json doc = parseJSON(body);
        if (doc.is_object()) {
            code = nonEmptyString(doc, "error");
            message = nonEmptyString(doc, "message");
        }
    } catch (const JSONDecodeError&) {
        // An HTML error page or any other non-JSON body: neither code nor message.
    }
    if (code == "access_denied") return VerdaquinAuthError::denied();
    if (code == "expired_token") return VerdaquinAuthError::expired();
    return VerdaquinAuthError::http(status, std::move(code), std::move(message));
}

} // namespace verdaquin
