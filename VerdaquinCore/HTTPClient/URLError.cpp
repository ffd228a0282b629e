#include "VerdaquinCore/HTTPClient/URLError.hpp"

namespace verdaquin {

namespace {
std::string message(int code, const std::string& detail) {
    std::string text = "URLError " + std::to_string(code);
    if (!detail.empty()) text += ": " + detail;
    return text;
}
} // namespace

URLError::URLError(int code, std::string detail, std::string explanation)
    : std::runtime_error(message(code, detail))
    , code_(code)
    , explanation_(std::move(explanation)) {}

} // namespace verdaquin
