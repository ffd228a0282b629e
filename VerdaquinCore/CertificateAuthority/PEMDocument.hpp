#pragma once
// One PEM document (RFC 7468): a label and the DER bytes it carries. Pure value; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace verdaquin {

struct PEMDocument {
    std::string label;
    std::string der;

    /// Reads exactly one document: optional surrounding white space, a BEGIN line, a base64 body
    /// (line breaks anywhere), and an END line naming the same label. Anything else, a second
    /// document included, gives nothing.
    static std::optional<PEMDocument> parse(std::string_view text);

    /// BEGIN line, base64 in lines of 64 characters, END line; every line ends with "\n".
    std::string text() const;

    bool operator==(const PEMDocument&) const = default;
};

} // namespace verdaquin
