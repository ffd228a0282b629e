#include "VerdaquinCore/Support/Url.hpp"

#include <boost/url/parse.hpp>

namespace verdaquin {

std::optional<boost::urls::url> parseAbsoluteURL(std::string_view text) {
    auto r = boost::urls::parse_absolute_uri(text);
    if (!r || !r->has_authority()) return std::nullopt;
    return boost::urls::url(*r);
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

std::string asciiLowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool asciiEqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

} // namespace verdaquin
