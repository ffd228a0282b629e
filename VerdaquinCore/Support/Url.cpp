#include "VerdaquinCore/Support/Url.hpp"

#include <boost/url/parse.hpp>

namespace verdaquin {

std::optional<boost::urls::url> parseAbsoluteURL(std::string_view text) {
    auto r = boost::urls::parse_absolute_uri(text);
    if (!r || !r->has_authority()) return std::nullopt;
    return boost::urls::url(*r);
}

bool isAbsoluteURL(std::string_view text) {
    auto r = boost::urls::parse_absolute_uri(text);
    return r && r->has_authority();
}

std::string appendingPath(std::string_view base, std::string_view relativePath) {
    std::string out(base);
    // A query or fragment on the base would swallow the appended path; the callers pass bases
    // without them, so appending is plain text work.
    while (!relativePath.empty() && relativePath.front() == '/') relativePath.remove_prefix(1);
    if (out.empty() || out.back() != '/') out += '/';
    out += relativePath;
    return out;
}

std::string lowercasedHost(const boost::urls::url_view_base& url) { return asciiLowercase(url.host()); }

} // namespace verdaquin
