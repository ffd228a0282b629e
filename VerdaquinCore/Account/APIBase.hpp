#pragma once
// Which platform API base URLs this program will talk to: HTTPS on one of the two platform hosts,
// path "/api/<region>/", nothing else. Pure functions; callable from any thread.

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace verdaquin {

namespace APIBase {

/// A validated API base: the normalised URL (path "/api/" + region + "/") and its region.
struct Validated {
    boost::urls::url url;
    std::string region;
};

/// Whether `region` is a region code: two lower-case ASCII letters, then one or more digits.
bool isValidRegion(std::string_view region);

/// The normalised API base and its region, or nothing when the URL is not one this program
/// accepts. Scheme, host and port are kept as written (an upper-case host stays upper-case).
std::optional<Validated> validate(std::string_view url);
std::optional<Validated> validate(boost::urls::url_view url);

/// The production platform's API base for `region`, or nothing when the region is not valid.
std::optional<Validated> fromRegion(std::string_view region);

} // namespace APIBase

} // namespace verdaquin
