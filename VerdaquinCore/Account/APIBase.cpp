#include "VerdaquinCore/Account/APIBase.hpp"

#include "VerdaquinCore/Account/Endpoints.hpp"
#include "VerdaquinCore/Support/Url.hpp"

#include <boost/url/parse.hpp>
#include <vector>

namespace verdaquin::APIBase {

namespace {
bool isLower(char c) {
    return c >= 'a' && c <= 'z';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

std::vector<std::string_view> splitPath(std::string_view path) {
    std::vector<std::string_view> pieces;
    for (;;) {
        auto slash = path.find('/');
        pieces.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return pieces;
        path.remove_prefix(slash + 1);
    }
}
} // namespace

bool isValidRegion(std::string_view region) {
    if (region.size() < 3 || !isLower(region[0]) || !isLower(region[1])) return false;
    for (char c : region.substr(2))
        if (!isDigit(c)) return false;
    return true;
}

std::optional<Validated> validate(std::string_view text) {
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed) return std::nullopt;
    return validate(*parsed);
}

std::optional<Validated> validate(boost::urls::url_view url) {
    // Present-but-empty parts count: "https://@host/...", "...?" and "...#" are all refused.
    if (url.has_userinfo() || url.has_query() || url.has_fragment()) return std::nullopt;
    if (!url.has_scheme() || asciiLowercase(url.scheme()) != "https") return std::nullopt;
    if (!url.has_authority()) return std::nullopt;
    // The raw host text is compared, so a percent-encoded spelling of a platform host is refused
    // rather than decoded into one.
    const std::string host = asciiLowercase(url.encoded_host());
    if (host != Endpoints::productionPlatformHost && host != Endpoints::stagingPlatformHost)
        return std::nullopt;
    if (url.has_port() && url.port() != "443") return std::nullopt;

    const auto pieces = splitPath(url.encoded_path());
    const bool shapeOK = pieces.size() == 3 || (pieces.size() == 4 && pieces[3].empty());
    if (!shapeOK || !pieces[0].empty() || pieces[1] != "api" || !isValidRegion(pieces[2]))
        return std::nullopt;

    Validated result{boost::urls::url(url), std::string(pieces[2])};
    result.url.set_encoded_path("/api/" + result.region + "/");
    return result;
}

std::optional<Validated> fromRegion(std::string_view region) {
    if (!isValidRegion(region)) return std::nullopt;
    return validate(appendingPath(Endpoints::platform().buffer(), "api/" + std::string(region) + "/"));
}

} // namespace verdaquin::APIBase
