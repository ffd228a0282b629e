// The sign-in approval link: what is read as a link and what is refused with which reason, and
// that every value survives a write and a read; the rule explanation agrees with the rules'
// own decision.

#include <gtest/gtest.h>

#include "extension/ApprovalLink.hpp"
#include "extension/RuleExplanation.hpp"

using namespace verdaquin;

namespace {

const std::string kBase = "https%3A%2F%2Fplatform.verdaquin.ai%2Fapi%2Feu1%2F";

} // namespace

TEST(ApprovalLinkTest, ReadsTheFourItems) {
    struct Case {
        std::string text;
        std::string transferToken, apiBase, region, state;
    } cases[] = {
        {"verdaquin:sign-in?transferToken=tt1&apiBase=" + kBase + "&region=eu1&state=s-_1", "tt1",
         "https://platform.verdaquin.ai/api/eu1/", "eu1", "s-_1"},
        // Items in any order, unknown ones ignored, the scheme in any case, pasted with spaces.
        {"  VERDAQUIN:sign-in?state=S&region=us3&x=1&apiBase=https://platform.verdaquin.ai/api/us3&transferToken=T\n",
         "T", "https://platform.verdaquin.ai/api/us3", "us3", "S"},
        // The form with two slashes some browsers hand over.
        {"verdaquin://sign-in?transferToken=a%2Bb%26c&apiBase=" + kBase + "&region=eu1&state=x", "a+b&c",
         "https://platform.verdaquin.ai/api/eu1/", "eu1", "x"},
        {"verdaquin://sign-in/?transferToken=t&apiBase=" + kBase + "&region=eu1&state=x", "t",
         "https://platform.verdaquin.ai/api/eu1/", "eu1", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = ApprovalLink::parse(c.text);
        ASSERT_TRUE(std::holds_alternative<ApprovalLink>(parsed)) << std::get<std::string>(parsed);
        const auto& link = std::get<ApprovalLink>(parsed);
        EXPECT_EQ(link.approval.transferToken, c.transferToken);
        EXPECT_EQ(std::string(link.approval.apiBase.buffer()), c.apiBase);
        EXPECT_EQ(link.approval.region, c.region);
        EXPECT_EQ(link.state, c.state);
    }
}

TEST(ApprovalLinkTest, RefusesWhatIsNotAWholeLink) {
    const std::string full = "transferToken=t&apiBase=" + kBase + "&region=eu1&state=s";
    struct Case {
        std::string text;
        std::string reasonHas;
    } cases[] = {
        {"", "not a Verdaquin sign-in link"},
        {"https://platform.verdaquin.ai/login/app?state=s", "not a Verdaquin sign-in link"},
        {"verdaquin:sign-out?" + full, "not a Verdaquin sign-in link"},
        {"verdaquin://user@sign-in?" + full, "not a Verdaquin sign-in link"},
        {"verdaquin://sign-in:8/?" + full, "not a Verdaquin sign-in link"},
        {"verdaquin:sign-in/x?" + full, "not a Verdaquin sign-in link"},
        {"verdaquin:sign-in", "lacks \"transferToken\""},
        {"verdaquin:sign-in?apiBase=" + kBase + "&region=eu1&state=s", "lacks \"transferToken\""},
        {"verdaquin:sign-in?transferToken=t&region=eu1&state=s", "lacks \"apiBase\""},
        {"verdaquin:sign-in?transferToken=t&apiBase=" + kBase + "&state=s", "lacks \"region\""},
        {"verdaquin:sign-in?transferToken=t&apiBase=" + kBase + "&region=eu1", "lacks \"state\""},
        {"verdaquin:sign-in?transferToken=t&apiBase=" + kBase + "&region=eu1&state=", "lacks \"state\""},
        {"verdaquin:sign-in?transferToken&apiBase=" + kBase + "&region=eu1&state=s", "lacks \"transferToken\""},
        {"verdaquin:sign-in?" + full + "&state=other", "\"state\" more than once"},
        {"verdaquin:sign-in?transferToken=t&apiBase=platform.verdaquin.ai&region=eu1&state=s", "\"apiBase\" is not a URL"},
        // Item names are case-sensitive.
        {"verdaquin:sign-in?TransferToken=t&apiBase=" + kBase + "&region=eu1&state=s", "lacks \"transferToken\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = ApprovalLink::parse(c.text);
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
        EXPECT_NE(std::get<std::string>(parsed).find(c.reasonHas), std::string::npos) << std::get<std::string>(parsed);
    }
}

TEST(ApprovalLinkTest, EveryValueSurvivesWritingAndReading) {
    const std::string awkward[] = {"plain", "a+b", "a b", "a&b=c", "100%", "x#y", "?/:@", "ü", "'\"<>"};
    for (const auto& value : awkward) {
        SCOPED_TRACE(value);
        const DeviceApproval approval{value, boost::urls::url("https://platform.verdaquin.ai/api/eu1/?"), value};
        const std::string text = ApprovalLink::format(approval, value);
        EXPECT_TRUE(text.starts_with("verdaquin:sign-in?transferToken=")) << text;
        auto parsed = ApprovalLink::parse(text);
        ASSERT_TRUE(std::holds_alternative<ApprovalLink>(parsed)) << text;
        EXPECT_EQ(std::get<ApprovalLink>(parsed), (ApprovalLink{approval, value}));
    }
}

TEST(RuleExplanationTest, AgreesWithTheRulesDecision) {
    const AgentRules rules = AgentRules::decode(R"({"version":1,"hosts":[
        {"host":"api.example.com","rules":[{"path":"/v1/messages","rule":"route","method":"POST"},
                                           {"path":"/v1/*","rule":"pass-through"}]},
        {"host":"*.example.com","rules":[{"path":"/v1/models","rule":"route"}]}]})");
    struct Case {
        const char* host;
        const char* path;
        const char* method;
        const char* entry;     // covering entry, "" for none
        const char* ruleEntry; // entry of the deciding rule, "" for none
        const char* rulePath;
    } cases[] = {
        {"api.example.com", "/v1/messages", "POST", "api.example.com", "api.example.com", "/v1/messages"},
        {"api.example.com", "/v1/messages?beta=1", "POST", "api.example.com", "api.example.com", "/v1/messages"},
        {"api.example.com", "/v1/messages", "GET", "api.example.com", "api.example.com", "/v1/*"},
        // The first entry has no rule for the path; the second entry, matching too, decides.
        {"api.example.com", "/v2/models", "GET", "api.example.com", "", ""},
        {"x.example.com", "/v1/models", "GET", "*.example.com", "*.example.com", "/v1/models"},
        {"API.EXAMPLE.COM", "/v1/messages", "POST", "api.example.com", "api.example.com", "/v1/messages"},
        {"example.com", "/", "GET", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + c.path + " " + c.method);
        const auto e = RuleExplanation::explain(rules, c.host, c.path, c.method);
        const std::string path = std::string(c.path).substr(0, std::string(c.path).find('?'));
        EXPECT_EQ(e.decision, rules.decide(c.host, path, c.method));
        EXPECT_EQ(e.hostEntry ? e.hostEntry->host : "", c.entry);
        EXPECT_EQ(e.ruleHostEntry ? e.ruleHostEntry->host : "", c.ruleEntry);
        EXPECT_EQ(e.pathRule ? e.pathRule->path : "", c.rulePath);
    }
}
