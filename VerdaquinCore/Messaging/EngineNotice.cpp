#include "VerdaquinCore/Messaging/EngineNotice.hpp"

namespace verdaquin {

Json EngineNotice::toJSON() const {
    switch (kind) {
    case Kind::routerUnreachable:
        return {{"kind", "routerUnreachable"}, {"since", formatISO8601(since.value_or(SystemTime{}))}};
    case Kind::signedOut:
        return {{"kind", "signedOut"}};
    case Kind::sessionExpired:
        return {{"kind", "sessionExpired"}};
    }
    return {};
}

EngineNotice EngineNotice::fromJSON(const Json& value) {
    json::requireObject(value, "notice");
    const std::string kind = json::requireString(value, "kind");
    if (kind == "signedOut") return signedOut();
    if (kind == "sessionExpired") return sessionExpired();
    if (kind == "routerUnreachable") {
        auto since = parseISO8601(json::requireString(value, "since"));
        if (!since) throw JSONDecodeError("notice \"since\" is not a date");
        return routerUnreachable(*since);
    }
    throw JSONDecodeError("unknown notice kind");
}

} // namespace verdaquin
