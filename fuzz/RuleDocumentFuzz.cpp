// Fuzzes AgentRules::decode, the reader of rule documents fetched from the network or the cache
// file: any bytes either decode or are refused with JSONDecodeError (nothing else escapes); a
// decoded rule set survives its JSON form unchanged, and deciding on hosts and paths made from
// the input stays within the matchers' rules (the subtree list sorted and free of repeats).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.hpp"
#include "fuzz/FuzzTargets.hpp"
#include "VerdaquinCore/Rules/AgentRules.hpp"

using namespace verdaquin;

int verdaquin::fuzz::ruleDocument(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    AgentRules rules;
    try {
        rules = AgentRules::decode(input);
    } catch (const JSONDecodeError&) {
        return 0;
    }
    const std::string written = writeJSON(rules.toJSON());
    FUZZ_CHECK(AgentRules::decode(written) == rules);

    const auto subtrees = rules.permittedDNSSubtrees();
    FUZZ_CHECK(std::is_sorted(subtrees.begin(), subtrees.end()));
    FUZZ_CHECK(std::adjacent_find(subtrees.begin(), subtrees.end()) == subtrees.end());

    // Each host pattern, taken as a host, must be covered by the set it came from when it has
    // no "*" (a pattern without wildcards matches itself); paths likewise for their rules.
    for (const auto& host : rules.hosts) {
        if (host.host.find('*') == std::string::npos && !host.host.empty())
            FUZZ_CHECK(rules.covers(host.host));
        for (const auto& rule : host.rules) {
            if (rule.path.find('*') == std::string::npos) FUZZ_CHECK(Glob::pathMatches(rule.path, rule.path));
            (void)rules.decide(host.host, rule.path, rule.method.value_or("GET"));
            (void)rules.isWebSocketRoute(host.host, rule.path);
        }
    }
    return 0;
}
