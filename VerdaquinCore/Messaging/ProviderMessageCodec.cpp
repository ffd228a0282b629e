#include "VerdaquinCore/Messaging/ProviderMessageCodec.hpp"

#include "VerdaquinCore/Messaging/ProviderProtocol.hpp"

namespace verdaquin::ProviderMessageCodec {

namespace {
std::string write(const Json& message) {
    // writeJSON would quietly replace bytes that are not UTF-8; a message must carry exactly
    // what it was given, so such text is refused here first.
    try {
        (void)message.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        throw ProviderMessageEncodingError("message text is not valid UTF-8");
    }
    return writeJSON(message);
}

Json envelope(std::string_view type) {
    return Json{{"v", ProviderProtocol::version}, {"type", type}};
}

const Json& readObject(const Json& document) { return json::requireObject(document, "message"); }

std::string readType(const Json& message) { return json::requireString(message, "type"); }
} // namespace

std::string encode(const ProviderRequest& request) {
    Json message = envelope(ProviderRequest::typeText(request.kind()));
    if (request.kind() == ProviderRequest::Kind::setSession) {
        if (!request.session()) throw ProviderMessageEncodingError("setSession without a session");
        message[ProviderRequest::Keys::session] = parseJSON(request.session()->encodeJSON());
    }
    return write(message);
}

std::string encode(const ProviderResponse& response) {
    using Keys = ProviderResponse::Keys;
    Json message = envelope(ProviderResponse::typeText(response.kind()));
    if (const auto* hello = response.asHello()) {
        message[Keys::version] = hello->version;
        message[Keys::engineRunning] = hello->engineRunning;
    } else if (const auto* certificate = response.asCACertificate()) {
        message[Keys::pem] = certificate->pem;
        message[Keys::sha256Fingerprint] = certificate->sha256Fingerprint;
    } else if (const auto* status = response.asStatus()) {
        message[Keys::status] = status->toJSON();
    } else if (const auto* error = response.asError()) {
        message[Keys::message] = error->message;
    }
    return write(message);
}

ProviderRequest decodeRequest(std::string_view bytes) {
    const Json document = parseJSON(bytes);
    const Json& message = readObject(document);
    const auto kind = ProviderRequest::kindFromTypeText(readType(message));
    if (!kind) throw JSONDecodeError("unknown request type");
    switch (*kind) {
    case ProviderRequest::Kind::hello:
        return ProviderRequest::hello();
    case ProviderRequest::Kind::setSession: {
        const auto it = message.find(ProviderRequest::Keys::session);
        if (it == message.end()) throw JSONDecodeError("missing \"session\"");
        // DeviceSession reads its own JSON form; the member is handed over as written out again
        // (it was just parsed, so this cannot fail).
        return ProviderRequest::setSession(DeviceSession::decodeJSON(writeJSON(*it)));
    }
    case ProviderRequest::Kind::clearSession:
        return ProviderRequest::clearSession();
    case ProviderRequest::Kind::caCertificate:
        return ProviderRequest::caCertificate();
    case ProviderRequest::Kind::status:
        return ProviderRequest::status();
    case ProviderRequest::Kind::refreshRules:
        return ProviderRequest::refreshRules();
    case ProviderRequest::Kind::widenCertificate:
        return ProviderRequest::widenCertificate();
    }
    throw JSONDecodeError("unknown request type");
}

ProviderResponse decodeResponse(std::string_view bytes) {
    using Keys = ProviderResponse::Keys;
    const Json document = parseJSON(bytes);
    const Json& message = readObject(document);
    const auto kind = ProviderResponse::kindFromTypeText(readType(message));
    if (!kind) throw JSONDecodeError("unknown response type");
    switch (*kind) {
    case ProviderResponse::Kind::hello:
        return ProviderResponse::hello(json::requireInteger(message, Keys::version),
                                       json::requireBool(message, Keys::engineRunning));
    case ProviderResponse::Kind::ok:
        return ProviderResponse::ok();
    case ProviderResponse::Kind::caCertificate:
        return ProviderResponse::caCertificate(json::requireString(message, Keys::pem),
                                               json::requireString(message, Keys::sha256Fingerprint));
    case ProviderResponse::Kind::status: {
        const auto it = message.find(Keys::status);
        if (it == message.end()) throw JSONDecodeError("missing \"status\"");
        return ProviderResponse::status(EngineStatus::fromJSON(*it));
    }
    case ProviderResponse::Kind::error:
        return ProviderResponse::error(json::requireString(message, Keys::message));
    }
    throw JSONDecodeError("unknown response type");
}

} // namespace verdaquin::ProviderMessageCodec
