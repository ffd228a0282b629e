#pragma once
// The DNS subtrees the root certificate must permit: the model makers' domains plus the subtrees
// of the built-in rules (a superset that does not move when the rules are refreshed), widened by
// whatever the current rules need beyond it. Also the one coverage test that decides whether a
// permitted entry covers a host or another subtree. Pure; any thread.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace verdaquin {

struct AgentRules;

struct CAConstraints {
    CAConstraints() = delete;

    /// Subdomains of each maker's public domains (leading "."), and openrouter.ai also as itself.
    static constexpr std::array<std::string_view, 12> baseParents = {
        ".anthropic.com", ".openai.com",     ".chatgpt.com", ".claude.ai",      ".googleapis.com", ".amazonaws.com",
        ".azure.com",     ".cursor.com",     ".cursor.sh",   ".openrouter.ai",  "openrouter.ai",   ".x.ai",
    };

    /// baseParents, the built-in rules' subtrees and each of those subtrees' registrable parent
    /// (".a.b" of its last two labels), sorted by character code. Computed once.
    static const std::vector<std::string>& stableSuperset();

    /// stableSuperset plus the subtrees of `rules` that no entry of it covers, sorted.
    static std::vector<std::string> permittedSubtrees(const AgentRules& rules);

    /// Whether the permitted entry covers `name` (a host or a subtree), compared exactly:
    /// ".example.com" covers "a.example.com" and ".a.example.com" but not "example.com";
    /// "example.com" covers itself, ".example.com" and every name below it.
    static bool covers(std::string_view entry, std::string_view name) noexcept;
};

} // namespace verdaquin
