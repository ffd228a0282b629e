#include "VerdaquinCore/Rules/AgentRules.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

namespace verdaquin {

std::string_view textForm(RuleDecision decision) {
    return decision == RuleDecision::route ? "route" : "pass-through";
}

std::optional<RuleDecision> ruleDecisionFromText(std::string_view text) {
    if (text == "route") return RuleDecision::route;
    if (text == "pass-through") return RuleDecision::passThrough;
    return std::nullopt;
}

namespace {

inline unsigned char lowerByte(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

std::string_view dropTrailingDot(std::string_view s) {
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
}

// One row of reachable subject positions per pattern byte. Rows up to this length live on the
// stack; longer subjects (an attacker's 80 KiB path) use the heap once per match.
constexpr std::size_t kStackRow = 512;

class Rows {
public:
    explicit Rows(std::size_t n) : n_(n) {
        if (n > kStackRow) {
            heap_.resize(2 * n);
            a_ = heap_.data();
            b_ = heap_.data() + n;
        } else {
            a_ = stackA_.data();
            b_ = stackB_.data();
        }
    }
    std::uint8_t* cur() { return a_; }
    std::uint8_t* next() { return b_; }
    void swap() { std::swap(a_, b_); }

private:
    std::size_t n_;
    std::array<std::uint8_t, kStackRow> stackA_;
    std::array<std::uint8_t, kStackRow> stackB_;
    std::vector<std::uint8_t> heap_;
    std::uint8_t* a_;
    std::uint8_t* b_;
};

// Cheap necessary conditions checked before the row evaluation: the literal text before the
// first star must begin the subject and the literal text after the last star must end it. They
// never change an answer, they only skip the evaluation for subjects that cannot match.
template <bool CaseInsensitive>
bool literalEndsAgree(std::string_view pattern, std::string_view subject, std::size_t minStarBytes) {
    const auto first = pattern.find('*');
    auto eq = [](unsigned char a, unsigned char b) { return CaseInsensitive ? lowerByte(a) == lowerByte(b) : a == b; };
    if (first == std::string_view::npos) {
        if (pattern.size() != subject.size()) return false;
        for (std::size_t i = 0; i < pattern.size(); ++i)
            if (!eq(pattern[i], subject[i])) return false;
        return true;
    }
    const auto last = pattern.rfind('*');
    const std::string_view prefix = pattern.substr(0, first);
    const std::string_view suffix = pattern.substr(last + 1);
    std::size_t stars = static_cast<std::size_t>(std::count(pattern.begin(), pattern.end(), '*'));
    if (subject.size() < pattern.size() - stars + stars * minStarBytes) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (!eq(prefix[i], subject[i])) return false;
    const std::size_t off = subject.size() - suffix.size();
    for (std::size_t i = 0; i < suffix.size(); ++i)
        if (!eq(suffix[i], subject[off + i])) return false;
    return true;
}

} // namespace

// The row evaluation for the part of the pattern between its first and last star (inclusive);
// literalEndsAgree has already checked the literal prefix and suffix around them, so evaluation
// starts with only the position after the prefix reachable and ends by reading the position
// where the suffix begins. Each row only visits the span [lo, hi] that can hold reachable
// positions, so typical patterns cost little more than one pass over the subject.
template <bool HostStar>
bool matchMiddle(std::string_view pattern, std::string_view subject) {
    const std::size_t first = pattern.find('*');
    const std::size_t last = pattern.rfind('*');
    const std::size_t suffixLength = pattern.size() - last - 1;
    const std::size_t n = subject.size();
    Rows rows(n + 1);
    std::uint8_t* cur = rows.cur();
    std::size_t lo = first, hi = first; // reachable positions lie within [lo, hi]
    cur[first] = 1;
    for (std::size_t i = first; i <= last; ++i) {
        const unsigned char p = static_cast<unsigned char>(pattern[i]);
        std::uint8_t* nxt = rows.next();
        std::size_t newLo = n + 1, newHi = 0;
        if (p == '*') {
            std::uint8_t acc = 0;
            if constexpr (HostStar) {
                // Position k is reachable when some position since the last "." up to k-1 was:
                // a star eats one or more bytes of one label.
                for (std::size_t k = lo + 1; k <= n; ++k) {
                    if (subject[k - 1] == '.') {
                        if (k - 1 >= hi) break; // nothing reachable beyond this dot
                        acc = 0;
                        nxt[k] = 0;
                        continue;
                    }
                    if (k - 1 <= hi) acc |= cur[k - 1];
                    nxt[k] = acc;
                    if (acc) {
                        newLo = std::min(newLo, k);
                        newHi = k;
                    }
                }
            } else {
                // Any run, possibly empty: everything from the first reachable position on.
                for (std::size_t k = lo; k <= n; ++k) nxt[k] = 1;
                newLo = lo;
                newHi = n;
            }
        } else {
            const unsigned char want = HostStar ? lowerByte(p) : p;
            const std::size_t end = std::min(hi, n - (n > 0 ? 1 : 0));
            for (std::size_t j = lo; j <= end && j < n; ++j) {
                const unsigned char have =
                    HostStar ? lowerByte(static_cast<unsigned char>(subject[j])) : static_cast<unsigned char>(subject[j]);
                const std::uint8_t v = cur[j] & static_cast<std::uint8_t>(have == want);
                nxt[j + 1] = v;
                if (v) {
                    newLo = std::min(newLo, j + 1);
                    newHi = j + 1;
                }
            }
        }
        if (newLo > newHi) return false;
        // Positions outside [newLo, newHi] in nxt may be stale; only the span is ever read.
        lo = newLo;
        hi = newHi;
        rows.swap();
        cur = rows.cur();
    }
    const std::size_t target = n - suffixLength;
    return target >= lo && target <= hi && cur[target] != 0;
}

bool Glob::hostMatches(std::string_view pattern, std::string_view host) {
    pattern = dropTrailingDot(pattern);
    host = dropTrailingDot(host);
    if (!literalEndsAgree<true>(pattern, host, 1)) return false;
    if (pattern.find('*') == std::string_view::npos) return true; // decided exactly above
    return matchMiddle<true>(pattern, host);
}

bool Glob::pathMatches(std::string_view pattern, std::string_view path) {
    if (!literalEndsAgree<false>(pattern, path, 0)) return false;
    if (pattern.find('*') == std::string_view::npos) return true;
    return matchMiddle<false>(pattern, path);
}

AgentRules AgentRules::fromJSON(const Json& document) {
    json::requireObject(document, "rule document");
    AgentRules out;
    out.version = json::requireInteger(document, "version");
    for (const Json& hostObject : json::requireArray(document, "hosts")) {
        json::requireObject(hostObject, "host entry");
        HostRules host;
        host.host = json::requireString(hostObject, "host");
        for (const Json& ruleObject : json::requireArray(hostObject, "rules")) {
            json::requireObject(ruleObject, "rule");
            PathRule rule;
            rule.path = json::requireString(ruleObject, "path");
            auto decision = ruleDecisionFromText(json::requireString(ruleObject, "rule"));
            if (!decision) throw JSONDecodeError("unknown rule text");
            rule.rule = *decision;
            rule.method = json::optionalString(ruleObject, "method");
            rule.transport = json::optionalString(ruleObject, "transport");
            host.rules.push_back(std::move(rule));
        }
        out.hosts.push_back(std::move(host));
    }
    return out;
}

AgentRules AgentRules::decode(std::string_view text) { return fromJSON(parseJSON(text)); }

Json AgentRules::toJSON() const {
    Json hostsArray = Json::array();
    for (const auto& h : hosts) {
        Json rulesArray = Json::array();
        for (const auto& r : h.rules) {
            Json rule = {{"path", r.path}, {"rule", std::string(textForm(r.rule))}};
            if (r.method) rule["method"] = *r.method;
            if (r.transport) rule["transport"] = *r.transport;
            rulesArray.push_back(std::move(rule));
        }
        hostsArray.push_back({{"host", h.host}, {"rules", std::move(rulesArray)}});
    }
    return {{"version", version}, {"hosts", std::move(hostsArray)}};
}

bool AgentRules::covers(std::string_view host) const {
    for (const auto& h : hosts)
        if (Glob::hostMatches(h.host, host)) return true;
    return false;
}

RuleDecision AgentRules::decide(std::string_view host, std::string_view path, std::string_view method) const {
    for (const auto& h : hosts) {
        if (!Glob::hostMatches(h.host, host)) continue;
        for (const auto& r : h.rules) {
            if (r.method && *r.method != method) continue;
            if (Glob::pathMatches(r.path, path)) return r.rule;
        }
    }
    return RuleDecision::passThrough;
}

bool AgentRules::isWebSocketRoute(std::string_view host, std::string_view path) const {
    for (const auto& h : hosts) {
        if (!Glob::hostMatches(h.host, host)) continue;
        for (const auto& r : h.rules) {
            if (Glob::pathMatches(r.path, path))
                return r.rule == RuleDecision::route && r.transport && *r.transport == "websocket";
        }
    }
    return false;
}

std::vector<std::string> AgentRules::permittedDNSSubtrees() const {
    std::set<std::string> out;
    for (const auto& h : hosts) {
        std::string lowered = h.host;
        for (char& c : lowered) c = static_cast<char>(lowerByte(static_cast<unsigned char>(c)));
        std::vector<std::string_view> labels;
        std::string_view rest = lowered;
        while (true) {
            auto dot = rest.find('.');
            auto label = rest.substr(0, dot);
            if (!label.empty()) labels.push_back(label);
            if (dot == std::string_view::npos) break;
            rest.remove_prefix(dot + 1);
        }
        if (labels.empty()) {
            out.insert(lowered);
            continue;
        }
        std::ptrdiff_t wildcard = -1;
        for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(labels.size()) - 1; i >= 0; --i) {
            if (labels[static_cast<std::size_t>(i)].find('*') != std::string_view::npos) {
                wildcard = i;
                break;
            }
        }
        if (wildcard < 0) {
            out.insert(lowered);
            continue;
        }
        const std::size_t following = labels.size() - static_cast<std::size_t>(wildcard) - 1;
        if (following < 2) continue; // outside every subtree: such hosts are spliced
        std::string subtree;
        for (std::size_t i = static_cast<std::size_t>(wildcard) + 1; i < labels.size(); ++i) {
            subtree += '.';
            subtree += labels[i];
        }
        out.insert(std::move(subtree));
    }
    return {out.begin(), out.end()};
}

AgentRules AgentRules::embeddedDefault() {
    try {
        return decode(embeddedDefaultJSON());
    } catch (const std::exception&) {
        // The built-in document is part of the program; failing to read it is a build defect.
        std::abort();
    }
}

} // namespace verdaquin
