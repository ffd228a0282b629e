#pragma once
// The request `verdaquin doctor` sends through each HTTP client installed here, answered by the
// engine itself so it never leaves the machine: an intercepted GET whose path starts with
// `pathPrefix` gets a small text naming the token of the path (and the program that asked), which
// shows the doctor that the client's own stack reached this engine and trusted its leaf. Pure;
// any thread.

#include <optional>
#include <string>
#include <string_view>

namespace verdaquin::doctorCheck {

inline constexpr std::string_view pathPrefix = "/.well-known/verdaquin-doctor/";
/// The access-log words for such a request.
inline constexpr std::string_view answeredHere = "answered by verdaquin (doctor check)";

struct Answer {
    int status;
    std::string body;
};

/// The answer for `target` (a request target, query allowed) when it is a doctor check, else
/// nothing. The token is echoed only when it is 1 to 64 letters, digits or '-'; any other is
/// refused with 400, still answered here.
std::optional<Answer> answer(std::string_view target, std::string_view program);

/// The body the engine answers `token` with, for the doctor to look for ("verdaquin answered TOKEN").
std::string expectedText(std::string_view token);

} // namespace verdaquin::doctorCheck
