#include "extension/RuleExplanation.hpp"

namespace verdaquin {

RuleExplanation RuleExplanation::explain(const AgentRules& rules, std::string_view host, std::string_view path,
                                         std::string_view method) {
    RuleExplanation out;
    path = path.substr(0, path.find('?'));
    for (const auto& entry : rules.hosts) {
        if (!Glob::hostMatches(entry.host, host)) continue;
        if (!out.hostEntry) out.hostEntry = entry;
        for (const auto& rule : entry.rules) {
            if (rule.method && *rule.method != method) continue;
            if (Glob::pathMatches(rule.path, path)) {
                out.pathRule = rule;
                out.ruleHostEntry = entry;
                out.decision = rule.rule;
                return out;
            }
        }
    }
    return out;
}

} // namespace verdaquin
