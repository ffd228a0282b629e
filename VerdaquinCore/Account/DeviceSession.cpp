#include "VerdaquinCore/Account/DeviceSession.hpp"

#include "VerdaquinCore/Support/Json.hpp"

#include <boost/url/parse.hpp>

namespace verdaquin {

std::string DeviceSession::encodeJSON() const {
    Json doc = Json::object();
    doc["apiBase"] = std::string(apiBase.buffer());
    doc["region"] = region;
    doc["email"] = email;
    doc["refreshCredential"] = refreshCredential;
    if (token) doc["token"] = *token;
    if (tokenExpiresAt) doc["tokenExpiresAt"] = formatISO8601(*tokenExpiresAt);
    return writeJSON(doc);
}

DeviceSession DeviceSession::decodeJSON(std::string_view text) {
    const Json doc = parseJSON(text);
    json::requireObject(doc, "session");

    const std::string apiBaseText = json::requireString(doc, "apiBase");
    // Any URL reference is taken here; whether it is one this program will talk to is decided by
    // APIBase::validate wherever the session is used.
    auto apiBase = boost::urls::parse_uri_reference(apiBaseText);
    if (!apiBase) throw JSONDecodeError("not a URL: \"apiBase\"");

    DeviceSession session{boost::urls::url(*apiBase),         json::requireString(doc, "region"),
                          json::requireString(doc, "email"),  json::requireString(doc, "refreshCredential"),
                          json::optionalString(doc, "token"), std::nullopt};
    if (auto expires = json::optionalString(doc, "tokenExpiresAt")) {
        session.tokenExpiresAt = parseISO8601(*expires);
        if (!session.tokenExpiresAt) throw JSONDecodeError("not an ISO 8601 date: \"tokenExpiresAt\"");
    }
    return session;
}

bool operator==(const DeviceSession& a, const DeviceSession& b) {
    return a.apiBase.buffer() == b.apiBase.buffer() && a.region == b.region && a.email == b.email &&
           a.refreshCredential == b.refreshCredential && a.token == b.token &&
           a.tokenExpiresAt == b.tokenExpiresAt;
}

} // namespace verdaquin
