#include "VerdaquinCore/Messaging/EngineStatus.hpp"

namespace verdaquin {

Json EngineStatus::toJSON() const {
    Json out = {{"running", running},
                {"signedIn", signedIn},
                {"routedRequests", routedRequests},
                {"updatedAt", formatISO8601(updatedAt)}};
    if (notice) out["notice"] = notice->toJSON();
    if (certificateUpdateAvailable) out["certificateUpdateAvailable"] = *certificateUpdateAvailable;
    return out;
}

EngineStatus EngineStatus::fromJSON(const Json& value) {
    json::requireObject(value, "status");
    EngineStatus status;
    status.running = json::requireBool(value, "running");
    status.signedIn = json::requireBool(value, "signedIn");
    status.routedRequests = json::requireInteger(value, "routedRequests");
    auto updatedAt = parseISO8601(json::requireString(value, "updatedAt"));
    if (!updatedAt) throw JSONDecodeError("status \"updatedAt\" is not a date");
    status.updatedAt = *updatedAt;
    if (auto it = value.find("notice"); it != value.end()) {
        try {
            status.notice = EngineNotice::fromJSON(*it);
        } catch (const JSONDecodeError&) {
        }
    }
    try {
        status.certificateUpdateAvailable = json::optionalBool(value, "certificateUpdateAvailable");
    } catch (const JSONDecodeError&) {
    }
    return status;
}

} // namespace verdaquin
