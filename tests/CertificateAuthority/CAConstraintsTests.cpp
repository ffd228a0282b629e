#include <algorithm>
#include <gtest/gtest.h>

#include "VerdaquinCore/CertificateAuthority/CAConstraints.hpp"
#include "VerdaquinCore/CertificateAuthority/CertificateFingerprint.hpp"
#include "VerdaquinCore/CertificateAuthority/PEMDocument.hpp"
#include "VerdaquinCore/Rules/AgentRules.hpp"

using namespace verdaquin;

namespace {

bool contains(const std::vector<std::string>& list, std::string_view entry) {
    return std::find(list.begin(), list.end(), entry) != list.end();
}

} // namespace

TEST(CAConstraintsTest, CoverageTestComparesExactly) {
    struct Case {
        const char* entry;
        const char* name;
        bool covered;
    } cases[] = {
        {".example.com", "a.example.com", true},     {".example.com", ".a.example.com", true},
        {".example.com", "example.com", false},      {".example.com", ".example.com", true},
        {".example.com", "badexample.com", false},   {".example.com", "A.EXAMPLE.COM", false},
        {"example.com", "example.com", true},        {"example.com", ".example.com", true},
        {"example.com", "a.b.example.com", true},    {"example.com", ".a.example.com", true},
        {"example.com", "badexample.com", false},    {"example.com", ".badexample.com", false},
        {"example.com", "example.com.evil", false},  {"example.com", "com", false},
        {"openrouter.ai", "openrouter.ai", true},    {".x.ai", "api.x.ai", true},
        {".x.ai", "x.ai", false},                    {"", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(CAConstraints::covers(c.entry, c.name), c.covered) << c.entry << " / " << c.name;
}

TEST(CAConstraintsTest, StableSupersetHoldsBaseParentsBuiltInSubtreesAndTheirParents) {
    const auto& superset = CAConstraints::stableSuperset();
    EXPECT_TRUE(std::is_sorted(superset.begin(), superset.end()));
    EXPECT_EQ(std::adjacent_find(superset.begin(), superset.end()), superset.end()) << "duplicates";

    for (auto parent : CAConstraints::baseParents) EXPECT_TRUE(contains(superset, parent)) << parent;
    const auto builtIn = AgentRules::embeddedDefault().permittedDNSSubtrees();
    ASSERT_EQ(builtIn.size(), 25u);
    std::vector<std::string> parents;
    for (const auto& subtree : builtIn) {
        EXPECT_TRUE(contains(superset, subtree)) << subtree;
        const auto last = subtree.rfind('.');
        const auto secondLast = subtree.rfind('.', last - 1);
        parents.push_back(subtree.substr(secondLast == std::string::npos ? 0 : secondLast));
        if (parents.back().front() != '.') parents.back().insert(0, ".");
        EXPECT_TRUE(contains(superset, parents.back())) << "parent of " << subtree;
    }
    // Nothing beyond those three sources.
    for (const auto& entry : superset) {
        EXPECT_TRUE(contains(builtIn, entry) || contains(parents, entry) ||
                    std::find(CAConstraints::baseParents.begin(), CAConstraints::baseParents.end(), entry) !=
                        CAConstraints::baseParents.end())
            << entry;
    }
    // Spot checks on what the parents add: a bare host gives its domain's subtree.
    EXPECT_TRUE(contains(superset, ".cursorapi.com"));
    EXPECT_TRUE(contains(superset, ".cursor-cdn.com"));
    EXPECT_FALSE(contains(superset, "azure.com"));
}

TEST(CAConstraintsTest, PermittedSubtreesAddsOnlyWhatTheSupersetDoesNotCover) {
    EXPECT_EQ(CAConstraints::permittedSubtrees(AgentRules::embeddedDefault()), CAConstraints::stableSuperset());

    const auto rules = AgentRules::decode(R"({"version":1,"hosts":[
        {"host":"api.anthropic.com","rules":[]},
        {"host":"*.newvendor.io","rules":[]},
        {"host":"Deep.Host.Example.org","rules":[]},
        {"host":"grok.x.ai","rules":[]},
        {"host":"openrouter.ai","rules":[]},
        {"host":"*.io","rules":[]}]})");
    auto expected = CAConstraints::stableSuperset();
    expected.push_back(".newvendor.io");
    expected.push_back("deep.host.example.org");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(CAConstraints::permittedSubtrees(rules), expected);
}

TEST(CAConstraintsTest, SortsByCharacterCode) {
    const auto rules = AgentRules::decode(R"({"version":1,"hosts":[{"host":"zz.example.net","rules":[]},{"host":"*.example.net","rules":[]}]})");
    const auto subtrees = CAConstraints::permittedSubtrees(rules);
    const auto dotted = std::find(subtrees.begin(), subtrees.end(), ".example.net");
    const auto plain = std::find(subtrees.begin(), subtrees.end(), "zz.example.net");
    ASSERT_NE(dotted, subtrees.end());
    ASSERT_NE(plain, subtrees.end());
    EXPECT_LT(dotted, plain);
    EXPECT_EQ(subtrees.front().front(), '.') << "\".\" sorts before letters";
}

TEST(CertificateFingerprintTest, HexDigestOfBytes) {
    EXPECT_EQ(CertificateFingerprint::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(CertificateFingerprint::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CertificateFingerprintTest, PEMOnlyWhenOneCertificateDocument) {
    const std::string der = "abc";
    const std::string certificate = PEMDocument{"CERTIFICATE", der}.text();
    ASSERT_EQ(certificate, "-----BEGIN CERTIFICATE-----\nYWJj\n-----END CERTIFICATE-----\n");
    const std::string expected = CertificateFingerprint::sha256Hex(der);
    struct Case {
        const char* what;
        std::string pem;
        bool accepted;
    } cases[] = {
        {"plain", certificate, true},
        {"CRLF and surrounding blanks", "\r\n  -----BEGIN CERTIFICATE-----\r\nYW\r\nJj\r\n-----END CERTIFICATE-----\r\n\n", true},
        {"other label", PEMDocument{"PRIVATE KEY", der}.text(), false},
        {"two documents", certificate + certificate, false},
        {"END label differs", "-----BEGIN CERTIFICATE-----\nYWJj\n-----END X509 CRL-----\n", false},
        {"no END line", "-----BEGIN CERTIFICATE-----\nYWJj\n", false},
        {"bad base64", "-----BEGIN CERTIFICATE-----\nYW*j\n-----END CERTIFICATE-----\n", false},
        {"padding inside", "-----BEGIN CERTIFICATE-----\nYQ==YWJj\n-----END CERTIFICATE-----\n", false},
        {"text before", "junk\n" + certificate, false},
        {"not PEM", "hello", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        const auto digest = CertificateFingerprint::sha256HexOfPEM(c.pem);
        if (c.accepted)
            EXPECT_EQ(digest, expected) << c.what;
        else
            EXPECT_EQ(digest, std::nullopt) << c.what;
    }
}

TEST(PEMDocumentTest, WritesLinesOf64AndReadsItsOwnOutput) {
    for (std::size_t size : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 500u}) {
        std::string der;
        for (std::size_t i = 0; i < size; ++i) der.push_back(static_cast<char>(i * 37 + 11));
        const PEMDocument document{"CERTIFICATE", der};
        const std::string text = document.text();
        std::size_t start = 0;
        while (start < text.size()) {
            const auto end = text.find('\n', start);
            ASSERT_NE(end, std::string::npos) << "every line ends with a line feed";
            EXPECT_LE(end - start, 64u) << "size " << size;
            start = end + 1;
        }
        EXPECT_EQ(PEMDocument::parse(text), document) << "size " << size;
    }
}
