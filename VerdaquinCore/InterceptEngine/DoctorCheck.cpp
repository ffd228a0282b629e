#include "VerdaquinCore/InterceptEngine/DoctorCheck.hpp"

#include <algorithm>

namespace verdaquin::doctorCheck {

namespace {

bool tokenCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

} // namespace

std::string expectedText(std::string_view token) {
    return "verdaquin answered " + std::string(token);
}

std::optional<Answer> answer(std::string_view target, std::string_view program) {
    const auto path = target.substr(0, target.find('?'));
    if (!path.starts_with(pathPrefix)) return std::nullopt;
    const auto token = path.substr(pathPrefix.size());
    if (token.empty() || token.size() > 64 || !std::ranges::all_of(token, tokenCharacter))
        return Answer{400, "Bad Request: a doctor check names a token of letters, digits and '-'\n"};
    std::string body = expectedText(token);
    // The program name comes from the process table: shown, never parsed, by the doctor.
    if (!program.empty()) body += " for " + std::string(program);
    return Answer{200, body + "\n"};
}

} // namespace verdaquin::doctorCheck
