#include "VerdaquinCore/InterceptEngine/AccessWords.hpp"

#include <charconv>

#include "VerdaquinCore/HTTPClient/ErrorDescription.hpp"
#include "VerdaquinCore/InterceptEngine/DoctorCheck.hpp"
#include "VerdaquinCore/Upstream/WebSocketConnectError.hpp"

namespace verdaquin::accessWords {

std::string describe(const RequestOutcome& outcome) {
    std::string words;
    switch (outcome.route) {
    case RequestRoute::unanswered: words = unanswered; break;
    case RequestRoute::answeredHere: words = doctorCheck::answeredHere; break;
    case RequestRoute::passThrough: words = passThrough; break;
    case RequestRoute::routed: words = routed; break;
    case RequestRoute::signedOut: words = signedOut; break;
    case RequestRoute::failedOpen: words = failedOpen(outcome.failOpenReason); break;
    }
    switch (outcome.end) {
    case RequestEnd::complete: break;
    case RequestEnd::originFailed: words += ", origin failed"; break;
    case RequestEnd::answerCutMidway: words += ", answer cut midway"; break;
    }
    if (outcome.clientStoppedReading) words += ", client stopped reading";
    return words;
}

std::string failedOpen(std::string_view why) { return "failed open: " + std::string(why); }

std::string routingProxyStatus(int status) { return "routing proxy " + std::to_string(status); }

std::string routingProxyError(const std::exception_ptr& failure) {
    return "routing proxy error: " + describeError(failure);
}

std::string webSocketOpenFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const WebSocketConnectError& e) {
        if (e.detail() == "signed out") return std::string(signedOut);
        // The connector's words for a refused handshake: "upstream answered STATUS" (0: no HTTP
        // answer at all, which is an error rather than a status).
        constexpr std::string_view answered = "upstream answered ";
        const std::string_view detail = e.detail();
        int status = 0;
        if (detail.starts_with(answered)) {
            const auto digits = detail.substr(answered.size());
            const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), status);
            if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) status = 0;
        }
        if (status > 0) return failedOpen(routingProxyStatus(status));
    } catch (...) {
    }
    return failedOpen(routingProxyError(failure));
}

} // namespace verdaquin::accessWords
