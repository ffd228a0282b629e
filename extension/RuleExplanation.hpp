#pragma once
// RuleExplanation: which host entry covers a host and which path rule decides a request, the
// same walk AgentRules::decide makes, kept beside it so `verdaquin rules check` can name them.
// Pure; any thread.

#include <optional>
#include <string_view>

#include "VerdaquinCore/Rules/AgentRules.hpp"

namespace verdaquin {

struct RuleExplanation {
    /// The first host entry whose pattern matches: what makes the host covered.
    std::optional<HostRules> hostEntry;
    /// The path rule that decided the request, and the host entry it belongs to (a later entry
    /// matching the same host when the first had no matching rule).
    std::optional<PathRule> pathRule;
    std::optional<HostRules> ruleHostEntry;
    RuleDecision decision = RuleDecision::passThrough;

    /// For `path` (the query is cut off) and `method`.
    static RuleExplanation explain(const AgentRules& rules, std::string_view host, std::string_view path,
                                   std::string_view method);
};

} // namespace verdaquin
