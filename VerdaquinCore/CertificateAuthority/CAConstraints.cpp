#include "VerdaquinCore/CertificateAuthority/CAConstraints.hpp"

#include <algorithm>
#include <set>

#include "VerdaquinCore/Rules/AgentRules.hpp"

namespace verdaquin {

bool CAConstraints::covers(std::string_view entry, std::string_view name) noexcept {
    if (name == entry) return true;
    if (entry.starts_with('.')) return name.ends_with(entry);
    if (name.starts_with('.')) name.remove_prefix(1);
    if (name == entry) return true;
    return name.size() > entry.size() && name.ends_with(entry) && name[name.size() - entry.size() - 1] == '.';
}

namespace {

std::vector<std::string> computeStableSuperset() {
    std::set<std::string> set(CAConstraints::baseParents.begin(), CAConstraints::baseParents.end());
    for (const auto& subtree : AgentRules::embeddedDefault().permittedDNSSubtrees()) {
        set.insert(subtree);
        std::vector<std::string_view> labels;
        std::string_view rest = subtree;
        while (!rest.empty()) {
            const auto dot = rest.find('.');
            const auto label = rest.substr(0, dot);
            if (!label.empty()) labels.push_back(label);
            if (dot == std::string_view::npos) break;
            rest.remove_prefix(dot + 1);
        }
        if (labels.size() >= 2) {
            std::string parent = ".";
            parent.append(labels[labels.size() - 2]).append(".").append(labels.back());
            set.insert(std::move(parent));
        }
    }
    return {set.begin(), set.end()};
}

} // namespace

const std::vector<std::string>& CAConstraints::stableSuperset() {
    // Built from compiled-in data only, so one computation serves every caller.
    static const std::vector<std::string> superset = computeStableSuperset();
    return superset;
}

std::vector<std::string> CAConstraints::permittedSubtrees(const AgentRules& rules) {
    const auto& superset = stableSuperset();
    std::vector<std::string> result = superset;
    for (const auto& subtree : rules.permittedDNSSubtrees()) {
        const bool covered =
            std::any_of(superset.begin(), superset.end(), [&](const std::string& entry) { return covers(entry, subtree); });
        if (!covered) result.push_back(subtree);
    }
    std::sort(result.begin(), result.end());
    return result;
}

} // namespace verdaquin
