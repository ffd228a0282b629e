#include <chrono>
#include <gtest/gtest.h>
#include <random>

#include "VerdaquinCore/Rules/AgentRules.hpp"

using namespace verdaquin;

TEST(GlobTest, HostMatching) {
    struct Case {
        const char* pattern;
        const char* host;
        bool matches;
    } cases[] = {
        {"p.q.r", "P.Q.R", true},
        {"p.q.r", "p.q.r.", true},
        {"p.q.r.", "p.q.r", true},
        {"p.q.r", "p.q.r..", false},
        {"*.b.c", "x.b.c", true},
        {"*.b.c", "b.c", false},
        {"*.b.c", "w.x.b.c", false},
        {"*.b.c", ".b.c", false},
        {"*.*.b.c", "w.x.b.c", true},
        {"*-x.b.c", "ab-x.b.c", true},
        {"*-x.b.c", "-x.b.c", false},
        {"a*c.d", "abbbc.d", true},
        {"a*c.d", "ac.d", false},
        {"a*c.d", "ab.c.d", false},
        {"*", "localhost", true},
        {"*", "a.b", false},
        {"", "", true},
        {"", "a", false},
        {"a?b", "axb", false},
        {"a?b", "a?b", true},
        {"[ab]", "a", false},
        {"bedrock-runtime.*.amazonaws.com", "bedrock-runtime.us-east-1.amazonaws.com", true},
        {"bedrock-runtime.*.amazonaws.com", "bedrock-runtime.amazonaws.com", false},
        {"*.*.api5.cursor.sh", "a.b.api5.cursor.sh", true},
        {"*.*.api5.cursor.sh", "b.api5.cursor.sh", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Glob::hostMatches(c.pattern, c.host), c.matches) << c.pattern << " vs " << c.host;
}

TEST(GlobTest, PathMatching) {
    struct Case {
        const char* pattern;
        const char* path;
        bool matches;
    } cases[] = {
        {"/model/*/converse", "/model/m1/converse", true},
        {"/model/*/converse", "/model/a/b/converse", true},
        {"/model/*/converse", "/model//converse", true},
        {"/model/*/converse", "/model/m1/converse-stream", false},
        {"/*", "/", true},
        {"/*", "", false},
        {"/v1/messages", "/v1/messages", true},
        {"/v1/messages", "/v1/messages/", false},
        {"/v1/messages", "/V1/messages", false},
        {"*:generateContent", "/v1beta/models/gemini:generateContent", true},
        {"*:generateContent", "/v1beta/models/gemini:streamGenerateContent", false},
        {"*", "", true},
        {"**", "x", true},
        {"a*b*c", "abc", true},
        {"a*b*c", "acb", false},
        {"", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(Glob::pathMatches(c.pattern, c.path), c.matches) << c.pattern << " vs " << c.path;
}

// Matching cost must stay proportional to pattern length times subject length: a star never
// re-scans the prefix, whatever the input.
TEST(GlobTest, AdversarialInputsStayFast) {
    const AgentRules rules = AgentRules::embeddedDefault();
    std::mt19937 rng(7);
    const std::string alphabet = "./:-*aAz0";
    std::string path = "/";
    while (path.size() < 80 * 1024) {
        path += "/model/";
        for (int i = 0; i < 5; ++i) path += alphabet[rng() % alphabet.size()];
        path += "/converse-stream/openai/v1/chat/completions:generateContent/";
    }
    std::string host;
    while (host.size() < 16 * 1024) host += "bedrock-runtime.x.amazonaws.com-aiplatform.googleapis.";
    host += "com";

    const auto start = std::chrono::steady_clock::now();
    for (const char* method : {"POST", "GET"}) {
        (void)rules.decide(host, path, method);
        (void)rules.decide("x.openai.azure.com", path, method);
        (void)rules.decide("us-central1-aiplatform.googleapis.com", path, method);
    }
    (void)rules.covers(host);
    const auto elapsed = std::chrono::steady_clock::now() - start;
#ifdef VERDAQUIN_SANITIZED
    const auto limit = std::chrono::milliseconds(200);
#else
    const auto limit = std::chrono::milliseconds(10 * 6); // six decisions, 10 ms each at most
#endif
    EXPECT_LT(elapsed, limit);
    EXPECT_EQ(rules.decide("x.openai.azure.com", path + "/chat/completions", "POST"), RuleDecision::route);
}

class RulesFixture : public ::testing::Test {
protected:
    AgentRules rules = AgentRules::decode(R"({
        "version": 7, "extra": {"ignored": true},
        "hosts": [
          {"host": "*.example.com", "rules": [
             {"path": "/a", "rule": "route", "method": "POST", "note": "ignored"},
             {"path": "/ws", "rule": "pass-through"},
             {"path": "/ws", "rule": "route", "transport": "websocket"},
             {"path": "/sock", "rule": "route", "transport": "WebSocket", "method": null},
             {"path": "/live", "rule": "route", "method": "GET", "transport": "websocket"}]},
          {"host": "api.example.com", "rules": [
             {"path": "/a", "rule": "pass-through", "method": "GET"},
             {"path": "/b", "rule": "route"}]},
          {"host": "empty.example.org", "rules": []}
        ]})");
};

TEST_F(RulesFixture, DecideWalksEntriesAndRulesInOrder) {
    struct Case {
        const char* host;
        const char* path;
        const char* method;
        RuleDecision expected;
    } cases[] = {
        {"api.example.com", "/a", "POST", RuleDecision::route},
        {"api.example.com", "/a", "post", RuleDecision::passThrough},  // methods are case-sensitive
        {"api.example.com", "/b", "GET", RuleDecision::route},         // second entry reached
        {"x.example.com", "/b", "GET", RuleDecision::passThrough},     // nothing applies
        {"x.example.com", "/live", "POST", RuleDecision::passThrough}, // websocket rule still needs its method
        {"x.example.com", "/live", "GET", RuleDecision::route},
        {"empty.example.org", "/", "GET", RuleDecision::passThrough},
        {"other.org", "/a", "POST", RuleDecision::passThrough},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rules.decide(c.host, c.path, c.method), c.expected) << c.host << c.path << " " << c.method;
    EXPECT_TRUE(rules.covers("empty.example.org"));
    EXPECT_TRUE(rules.covers("API.EXAMPLE.COM."));
    EXPECT_FALSE(rules.covers("example.com"));
    EXPECT_EQ(rules.version, 7);
}

TEST_F(RulesFixture, WebSocketRouteIsDecidedByTheFirstPathMatch) {
    EXPECT_FALSE(rules.isWebSocketRoute("x.example.com", "/ws"));   // first match is pass-through
    EXPECT_FALSE(rules.isWebSocketRoute("x.example.com", "/sock")); // transport must be exactly "websocket"
    EXPECT_TRUE(rules.isWebSocketRoute("x.example.com", "/live"));  // method ignored
    EXPECT_FALSE(rules.isWebSocketRoute("api.example.com", "/b"));  // route without transport
    EXPECT_FALSE(rules.isWebSocketRoute("nowhere.org", "/live"));
}

TEST_F(RulesFixture, EncodingRoundTripsAndLeavesOutAbsentMembers) {
    const std::string text = writeJSON(rules.toJSON());
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_NE(text.find(R"("rule":"pass-through")"), std::string::npos);
    EXPECT_EQ(AgentRules::decode(text), rules);
}

TEST(AgentRulesDecodeTest, AnyWrongMemberRejectsTheWholeDocument) {
    const char* bad[] = {
        R"({"hosts": []})",
        R"({"version": "1", "hosts": []})",
        R"({"version": 1.0, "hosts": []})",
        R"({"version": 1})",
        R"({"version": 1, "hosts": {}})",
        R"({"version": 1, "hosts": ["x"]})",
        R"({"version": 1, "hosts": [{"rules": []}]})",
        R"({"version": 1, "hosts": [{"host": 3, "rules": []}]})",
        R"({"version": 1, "hosts": [{"host": "a", "rules": [{"path": "/", "rule": "Route"}]}]})",
        R"({"version": 1, "hosts": [{"host": "a", "rules": [{"path": "/", "rule": "passthrough"}]}]})",
        R"({"version": 1, "hosts": [{"host": "a", "rules": [{"path": "/", "rule": "route", "method": 1}]}]})",
        R"({"version": 1, "hosts": [{"host": "a", "rules": [{"path": "/"}]}]})",
        R"({"version": 1, "hosts": [{"host": "a", "rules": [{"path": "/", "rule": "route"}, 5]}]})",
        R"([])",
        R"(not json)",
    };
    for (const char* doc : bad) EXPECT_THROW(AgentRules::decode(doc), JSONDecodeError) << doc;
    EXPECT_TRUE(AgentRules::decode(R"({"version": 2, "hosts": []})").hosts.empty());
}

TEST(AgentRulesSubtreesTest, WildcardShapes) {
    AgentRules r;
    for (const char* h : {"*.c", "Exact.Example.COM", "exact.example.com", "*.b.c", "a.*.x.b.c", "*-ai.g.com", "*.*.n.g.com",
                          "x.*", "*", "...", "", "a.b.c.", "w.*.*.d.e"})
        r.hosts.push_back({h, {}});
    const std::vector<std::string> expected = {"", "...", ".b.c", ".d.e", ".g.com", ".n.g.com", ".x.b.c", "a.b.c.",
                                               "exact.example.com"};
    EXPECT_EQ(r.permittedDNSSubtrees(), expected);
}

TEST(DefaultRulesTest, ShapeAndDecisions) {
    const AgentRules rules = AgentRules::embeddedDefault();
    EXPECT_EQ(rules.version, 1);
    ASSERT_EQ(rules.hosts.size(), 30u);
    const auto subtrees = rules.permittedDNSSubtrees();
    EXPECT_EQ(subtrees.size(), 25u);
    EXPECT_TRUE(std::is_sorted(subtrees.begin(), subtrees.end()));
    for (const auto& h : rules.hosts) {
        ASSERT_FALSE(h.rules.empty());
        EXPECT_EQ(h.rules.back(), (PathRule{"/*", RuleDecision::passThrough, std::nullopt, std::nullopt})) << h.host;
    }
    EXPECT_EQ(rules.decide("api.anthropic.com", "/v1/messages", "POST"), RuleDecision::route);
    EXPECT_EQ(rules.decide("api.anthropic.com", "/v1/messages", "GET"), RuleDecision::passThrough);
    EXPECT_EQ(rules.decide("chatgpt.com", "/backend-api/conversation", "PATCH"), RuleDecision::route);
    EXPECT_EQ(rules.decide("claude.ai", "/v1/sessions/ws", "GET"), RuleDecision::route);
    EXPECT_TRUE(rules.isWebSocketRoute("claude.ai", "/v1/sessions/ws"));
    EXPECT_EQ(rules.decide("bedrock-runtime.eu-west-1.amazonaws.com", "/model/anthropic.claude/converse", "POST"),
              RuleDecision::route);
    EXPECT_EQ(rules.decide("us-central1-aiplatform.googleapis.com",
                           "/v1/projects/p/locations/l/publishers/google/models/g:streamGenerateContent", "POST"),
              RuleDecision::route);
    EXPECT_EQ(rules.decide("a.b.api5.cursor.sh", "/agent.v1.AgentService/RunSSE", "POST"), RuleDecision::route);
    EXPECT_FALSE(rules.covers("example.com"));
}

namespace {
// Straightforward backtracking matchers used only as a reference on small random inputs.
bool referenceHost(std::string_view p, std::string_view h) {
    if (p.empty()) return h.empty();
    if (p[0] == '*') {
        for (std::size_t k = 1; k <= h.size() && h[k - 1] != '.'; ++k)
            if (referenceHost(p.substr(1), h.substr(k))) return true;
        return false;
    }
    return !h.empty() && std::tolower(static_cast<unsigned char>(p[0])) == std::tolower(static_cast<unsigned char>(h[0])) &&
           referenceHost(p.substr(1), h.substr(1));
}
bool referencePath(std::string_view p, std::string_view s) {
    if (p.empty()) return s.empty();
    if (p[0] == '*') {
        for (std::size_t k = 0; k <= s.size(); ++k)
            if (referencePath(p.substr(1), s.substr(k))) return true;
        return false;
    }
    return !s.empty() && p[0] == s[0] && referencePath(p.substr(1), s.substr(1));
}
} // namespace

TEST(GlobTest, AgreesWithReferenceOnRandomInputs) {
    std::mt19937 rng(12345);
    const std::string patternBytes = "ab.*A/";
    const std::string subjectBytes = "abB./";
    auto make = [&](const std::string& alphabet, std::size_t maxLen) {
        std::string s(rng() % (maxLen + 1), ' ');
        for (char& c : s) c = alphabet[rng() % alphabet.size()];
        return s;
    };
    for (int i = 0; i < 20000; ++i) {
        const std::string p = make(patternBytes, 7);
        const std::string s = make(subjectBytes, 9);
        ASSERT_EQ(Glob::pathMatches(p, s), referencePath(p, s)) << "path " << p << " vs " << s;
        // Host matching ignores one trailing dot on each side before matching.
        auto strip = [](std::string_view v) { return (!v.empty() && v.back() == '.') ? v.substr(0, v.size() - 1) : v; };
        ASSERT_EQ(Glob::hostMatches(p, s), referenceHost(strip(p), strip(s))) << "host " << p << " vs " << s;
    }
}
