#include "extension/ApprovalLink.hpp"

#include <array>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/url.hpp>

#include "VerdaquinCore/Support/Text.hpp"
#include "VerdaquinCore/Support/Url.hpp"

namespace verdaquin {

namespace {

constexpr std::string_view scheme = "verdaquin";
constexpr std::string_view action = "sign-in";
constexpr std::array<std::string_view, 4> itemNames = {"transferToken", "apiBase", "region", "state"};

} // namespace

std::variant<ApprovalLink, std::string> ApprovalLink::parse(std::string_view text) {
    const std::string notALink = "this is not a Verdaquin sign-in link (it starts with \"verdaquin:sign-in?\")";
    auto parsed = boost::urls::parse_uri(trimmed(text));
    if (!parsed) return notALink;
    const boost::urls::url_view url = *parsed;
    if (!asciiEqualsIgnoringCase(url.scheme(), scheme)) return notALink;
    // verdaquin:sign-in?... (a path) or verdaquin://sign-in?... (a host, no path beyond "/").
    const bool pathForm = !url.has_authority() && url.encoded_path() == action;
    const bool hostForm = url.has_authority() && url.encoded_host() == action && !url.has_userinfo() &&
                          !url.has_port() && (url.encoded_path().empty() || url.encoded_path() == "/");
    if (!pathForm && !hostForm) return notALink;

    std::array<std::optional<std::string>, itemNames.size()> values;
    // "+" is a plus sign, not a space: transfer tokens may be Base64.
    boost::urls::encoding_opts literalPlus;
    literalPlus.space_as_plus = false;
    for (const auto& param : url.params(literalPlus)) {
        for (std::size_t i = 0; i < itemNames.size(); ++i) {
            if (param.key != itemNames[i]) continue;
            if (values[i]) return "the sign-in link names \"" + std::string(itemNames[i]) + "\" more than once";
            values[i] = param.has_value ? param.value : std::string();
        }
    }
    for (std::size_t i = 0; i < itemNames.size(); ++i)
        if (!values[i] || values[i]->empty())
            return "the sign-in link lacks \"" + std::string(itemNames[i]) + "\"; copy the whole link";

    auto apiBase = parseAbsoluteURL(*values[1]);
    if (!apiBase) return "the sign-in link's \"apiBase\" is not a URL";
    return ApprovalLink{DeviceApproval{std::move(*values[0]), std::move(*apiBase), std::move(*values[2])},
                        std::move(*values[3])};
}

std::string ApprovalLink::format(const DeviceApproval& approval, std::string_view state) {
    // Everything but the unreserved characters is percent-encoded, so any reader (ours, or one
    // that takes "+" for a space) reads the values back unchanged.
    const auto encoded = [](std::string_view value) {
        static constexpr char hex[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : value) {
            if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        return out;
    };
    const std::string_view values[] = {approval.transferToken, approval.apiBase.buffer(), approval.region, state};
    std::string out = std::string(scheme) + ":" + std::string(action) + "?";
    for (std::size_t i = 0; i < itemNames.size(); ++i)
        out += (i ? "&" : "") + std::string(itemNames[i]) + "=" + encoded(values[i]);
    return out;
}

} // namespace verdaquin
