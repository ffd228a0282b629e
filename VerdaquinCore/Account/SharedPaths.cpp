#include "VerdaquinCore/Account/SharedPaths.hpp"

#include <optional>
#include <system_error>

namespace verdaquin::SharedPaths {

namespace {
// There is no app-group container lookup on Linux: the answer is always "none granted".
std::optional<std::filesystem::path> appGroupContainer(std::string_view) {
    return std::nullopt;
}
} // namespace

std::filesystem::path container() {
    if (auto granted = appGroupContainer(appGroup)) return *granted;
    // temp_directory_path() fails when TMPDIR names something that is not a directory; these
    // paths never fail, so fall back to the usual place.
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec || tmp.empty()) tmp = "/tmp";
    return tmp / "verdaquin-mac" / "";
}

std::filesystem::path caCertificatePEM() {
    return container() / "ca.pem";
}
std::filesystem::path session() {
    return container() / "session.json";
}
std::filesystem::path rulesCache() {
    return container() / "rules.json";
}
std::filesystem::path status() {
    return container() / "status.json";
}

} // namespace verdaquin::SharedPaths
