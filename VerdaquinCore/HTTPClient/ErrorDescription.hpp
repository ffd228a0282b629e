#pragma once
// Error text for log lines: the error's type, with the numeric code for URL errors
// ("URLError -1001"), never the error's free text, which may carry URLs or server words.

#include <exception>
#include <string>

namespace verdaquin {

std::string describeError(const std::exception& error);
/// Same for a captured exception; "unknown" when it holds no std::exception.
std::string describeError(const std::exception_ptr& error);

} // namespace verdaquin
