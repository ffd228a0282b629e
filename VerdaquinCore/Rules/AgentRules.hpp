#pragma once
// The rule set: which hosts are intercepted and, per request, whether it goes through the routing
// proxy (route) or straight to the origin (pass-through). Immutable values; every operation is a
// pure function, callable from any thread on its own copy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VerdaquinCore/Support/Json.hpp"

namespace verdaquin {

enum class RuleDecision { route, passThrough };

/// "route" or "pass-through".
std::string_view textForm(RuleDecision decision);
/// Exactly "route" or "pass-through" (case-sensitive); anything else gives nothing.
std::optional<RuleDecision> ruleDecisionFromText(std::string_view text);

struct PathRule {
    std::string path;
    RuleDecision rule = RuleDecision::passThrough;
    std::optional<std::string> method;
    std::optional<std::string> transport;

    bool operator==(const PathRule&) const = default;
};

struct HostRules {
    std::string host;
    std::vector<PathRule> rules;

    bool operator==(const HostRules&) const = default;
};

/// The two matchers. Both evaluate bottom-up over one row of reachable subject positions per
/// pattern byte, never backtracking, so their cost is bounded by pattern length times subject
/// length whatever the input.
struct Glob {
    /// Case-insensitive, one trailing "." ignored on either side; "*" matches one or more bytes
    /// of a single label.
    static bool hostMatches(std::string_view pattern, std::string_view host);
    /// Case-sensitive, anchored; "*" matches any run of bytes, "/" included, possibly empty.
    static bool pathMatches(std::string_view pattern, std::string_view path);
};

struct AgentRules {
    std::int64_t version = 1;
    std::vector<HostRules> hosts;

    bool operator==(const AgentRules&) const = default;

    /// Decodes a rule document; throws JSONDecodeError when any required member is missing or
    /// any value has the wrong type (the whole document is refused). Extra keys are ignored.
    static AgentRules decode(std::string_view json);
    static AgentRules fromJSON(const Json& document);
    /// The JSON form (absent method/transport left out).
    Json toJSON() const;

    /// Whether some host entry's pattern matches `host`.
    bool covers(std::string_view host) const;
    /// The decision for one request (path without query; method as received).
    RuleDecision decide(std::string_view host, std::string_view path, std::string_view method) const;
    /// Whether the first rule whose path matches (method ignored) is a routed WebSocket endpoint.
    bool isWebSocketRoute(std::string_view host, std::string_view path) const;
    /// Sorted, de-duplicated DNS subtrees the root certificate must permit for this rule set.
    std::vector<std::string> permittedDNSSubtrees() const;

    /// The built-in rule set (decoded from the embedded document on every call).
    static AgentRules embeddedDefault();
    /// The embedded document's text.
    static std::string_view embeddedDefaultJSON();
};

} // namespace verdaquin
