#pragma once
// URL helpers on Boost.URL, which keeps an empty query or fragment apart from an absent one.

#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "VerdaquinCore/Support/Text.hpp"

namespace verdaquin {

/// Parses an absolute URL (scheme and authority required); nothing when it does not parse.
std::optional<boost::urls::url> parseAbsoluteURL(std::string_view text);
/// Whether parseAbsoluteURL would accept `text`, without keeping a copy of the parse.
bool isAbsoluteURL(std::string_view text);

/// `base` with `relativePath` appended as further path segments, with exactly one "/" between
/// the base's path and it ("https://h" + "_/rules" -> "https://h/_/rules").
std::string appendingPath(std::string_view base, std::string_view relativePath);

/// The lower-cased host of an absolute URL ("" when there is none).
std::string lowercasedHost(const boost::urls::url_view_base& url);

} // namespace verdaquin
