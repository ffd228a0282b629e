#pragma once
// ApprovalLink: the "verdaquin:" link a finished browser sign-in hands back to `verdaquin sign-in`
// (pasted by the person, or passed by the desktop's URL-scheme handler). The one place that
// reads and writes that form:
//
//   verdaquin:sign-in?transferToken=T&apiBase=A&region=R&state=S
//
// with every value percent-encoded as a query item (A is the platform API base, such as
// https://platform.verdaquin.ai/api/eu1/). "verdaquin://sign-in?..." is read the same way,
// since some browsers add the two slashes. The scheme is case-insensitive; the item names are
// not; each of the four items must be present once and non-empty; other items are ignored. A
// "+" in a value is a plus sign (transfer tokens may be Base64), never a space.
// Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "VerdaquinCore/Account/DeviceApproval.hpp"

namespace verdaquin {

struct ApprovalLink {
    DeviceApproval approval;
    /// The state value of the sign-in attempt the browser completed.
    std::string state;

    /// The link, or the reason it is not one (a sentence for the person who pasted it).
    /// Surrounding white space (a pasted line) is ignored. The API base is only checked to be
    /// an absolute URL here; whether it is one this program talks to is the exchange's check.
    static std::variant<ApprovalLink, std::string> parse(std::string_view text);

    /// The link text for `approval` and `state`.
    static std::string format(const DeviceApproval& approval, std::string_view state);

    friend bool operator==(const ApprovalLink&, const ApprovalLink&) = default;
};

} // namespace verdaquin
