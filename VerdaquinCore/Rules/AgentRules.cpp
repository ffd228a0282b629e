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

bool Glob::hostMatches(std::string_view pattern, std::string_view host) {
    pattern = dropTrailingDot(pattern);
    host = dropTrailingDot(host);
    if (!literalEndsAgree<true>(pattern, host, 1)) return false;
    if (pattern.find('*') == std::string_view::npos) return true; // decided exactly above

    const std::size_t n = host.size();
    Rows rows(n + 1);
    std::uint8_t* cur = rows.cur();
    std::fill(cur, cur + n + 1, 0);
    cur[0] = 1;
    for (unsigned char p : pattern) {
        std::uint8_t* nxt = rows.next();
        nxt[0] = 0;
        bool any = false;
        if (p == '*') {
            // Position k is reachable when some position since the last "." (exclusive of the
            // dot itself) up to k-1 was: a star eats one or more bytes of one label.
            std::uint8_t acc = 0;
            for (std::size_t k = 1; k <= n; ++k) {
                if (host[k - 1] == '.') {
                    acc = 0;
                    nxt[k] = 0;
                } else {
                    acc |= cur[k - 1];
                    nxt[k] = acc;
                    any |= acc != 0;
                }
            }
        } else {
            const unsigned char lp = lowerByte(p);
            for (std::size_t j = 0; j < n; ++j) {
                const std::uint8_t v = cur[j] & static_cast<std::uint8_t>(lowerByte(host[j]) == lp);
                nxt[j + 1] = v;
                any |= v != 0;
            }
        }
        rows.swap();
        cur = rows.cur();
        if (!any) return false;
    }
    return cur[n] != 0;
}

bool Glob::pathMatches(std::string_view pattern, std::string_view path) {
    if (!literalEndsAgree<false>(pattern, path, 0)) return false;
    if (pattern.find('*') == std::string_view::npos) return true;

    const std::size_t n = path.size();
    Rows rows(n + 1);
    std::uint8_t* cur = rows.cur();
    std::fill(cur, cur + n + 1, 0);
    cur[0] = 1;
    for (unsigned char p : pattern) {
        std::uint8_t* nxt = rows.next();
        bool any = false;
        if (p == '*') {
            // Any run, possibly empty: reachable from any earlier reachable position.
            std::uint8_t acc = 0;
            for (std::size_t k = 0; k <= n; ++k) {
                acc |= cur[k];
                nxt[k] = acc;
            }
            any = acc != 0;
        } else {
            nxt[0] = 0;
            for (std::size_t j = 0; j < n; ++j) {
                const std::uint8_t v = cur[j] & static_cast<std::uint8_t>(static_cast<unsigned char>(path[j]) == p);
                nxt[j + 1] = v;
                any |= v != 0;
            }
        }
        rows.swap();
        cur = rows.cur();
        if (!any) return false;
    }
    return cur[n] != 0;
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
