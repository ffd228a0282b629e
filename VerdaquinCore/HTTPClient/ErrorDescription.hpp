#pragma once
// Error text for log lines: the error's type, and for URL errors the words we composed about
// what happened followed by the numeric code ("cannot resolve api.example.com (URLError
// -1003)"); never the error's free text, which may carry URLs or server words.

#include <exception>
#include <string>

namespace verdaquin {

std::string describeError(const std::exception& error);
/// Same for a captured exception; "unknown" when it holds no std::exception.
std::string describeError(const std::exception_ptr& error);

} // namespace verdaquin
