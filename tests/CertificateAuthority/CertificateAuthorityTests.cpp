#include <algorithm>
#include <atomic>
#include <cctype>
#include <gtest/gtest.h>
#include <latch>
#include <optional>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "VerdaquinCore/CertificateAuthority/CertificateAuthority.hpp"
#include "VerdaquinCore/CertificateAuthority/CertificateFingerprint.hpp"
#include "VerdaquinCore/Support/Log.hpp"
#include "tests/CertificateAuthority/CATestSupport.hpp"
#include "tests/support/TempDir.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;

namespace {

constexpr auto kDay = std::chrono::seconds(86400);

// A whole-second instant well inside the UTCTime range, so validity ends are exact.
Clock::TimePoint fixedTime() { return std::chrono::sys_days{std::chrono::year{2030} / 6 / 1}; }

class CertificateAuthorityTest : public ::testing::Test {
protected:
    TempDir temp;
    std::filesystem::path state = temp.path() / "nested" / "state";
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(fixedTime());

    std::unique_ptr<CertificateAuthority> open(const std::vector<std::string>& permitted) {
        return std::make_unique<CertificateAuthority>(state, permitted, clock);
    }
    X509Handle root(const CertificateAuthority& ca) { return certificateFromPEM(ca.certificatePEM()); }
    std::string keyFile() { return readText(state / "ca-key.pem"); }
    std::string certFile() { return readText(state / "ca-cert.pem"); }
};

} // namespace

TEST_F(CertificateAuthorityTest, FirstStartCreatesPrivateDirectoryKeyAndSortedRoot) {
    log::Capture logs;
    auto ca = open({"api.example.com", ".example.com", "Zeta.org", "openrouter.ai"});

    EXPECT_EQ(permissionsOf(state), 0700u);
    EXPECT_EQ(permissionsOf(state / "ca-key.pem"), 0600u);
    EXPECT_TRUE(ca->certificateChanged());
    EXPECT_EQ(logs.count("ca: issued new root certificate"), 1u);
    // Character-code order: "." < upper case < lower case.
    EXPECT_EQ(ca->permittedDNSSubtrees(), (std::vector<std::string>{".example.com", "Zeta.org", "api.example.com", "openrouter.ai"}));

    const auto key = PEMDocument::parse(keyFile());
    ASSERT_TRUE(key);
    EXPECT_EQ(key->label, "PRIVATE KEY");
    EXPECT_EQ(certFile(), ca->certificatePEM());

    const auto fingerprint = ca->fingerprint();
    EXPECT_EQ(fingerprint.size(), 64u);
    EXPECT_EQ(CertificateFingerprint::sha256HexOfPEM(ca->certificatePEM()), fingerprint);
    // The same digest as the openssl command computes, lower-cased and without colons.
    auto tool = runCommand("openssl x509 -noout -fingerprint -sha256 -in '" + (state / "ca-cert.pem").string() + "'");
    ASSERT_EQ(tool.exitCode, 0) << tool.output;
    std::string hex;
    for (char c : tool.output.substr(tool.output.find('=') + 1))
        if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(static_cast<char>(std::tolower(c)));
    EXPECT_EQ(hex, fingerprint);
}

TEST_F(CertificateAuthorityTest, ReopeningKeepsStoredRootAndItsPermittedNames) {
    const auto first = open({".example.com"});
    const auto pem = first->certificatePEM();
    const auto keyBefore = keyFile();

    log::Capture logs;
    const auto second = open({".example.com", ".other.org"});
    EXPECT_FALSE(second->certificateChanged());
    EXPECT_EQ(second->certificatePEM(), pem);
    EXPECT_EQ(second->fingerprint(), first->fingerprint());
    EXPECT_EQ(second->permittedDNSSubtrees(), std::vector<std::string>{".example.com"}) << "read from the stored root";
    EXPECT_EQ(certFile(), pem);
    EXPECT_EQ(keyFile(), keyBefore);
    EXPECT_EQ(logs.lines().size(), 0u);
}

TEST_F(CertificateAuthorityTest, StoredRootIsReplacedWhenItHas60DaysOrLessToRun) {
    struct Case {
        std::chrono::seconds left;
        bool kept;
    } cases[] = {{61 * kDay, true}, {60 * kDay + 1s, true}, {60 * kDay, false}, {59 * kDay, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left.count());
        std::filesystem::remove_all(state);
        clock->set(fixedTime());
        const auto first = open({".b.example", "a.example"});
        const auto firstRoot = root(*first);

        clock->set(fixedTime() + CertificateAuthority::rootValidity - c.left);
        log::Capture logs;
        const auto second = open({"c.example", "a.example"});
        const auto secondRoot = root(*second);
        EXPECT_EQ(second->certificateChanged(), !c.kept);
        EXPECT_EQ(logs.count("issued new root certificate"), c.kept ? 0u : 1u);
        EXPECT_EQ(publicKeyOf(secondRoot.get()), publicKeyOf(firstRoot.get())) << "the key is kept either way";
        if (c.kept) {
            EXPECT_EQ(second->fingerprint(), first->fingerprint());
            EXPECT_EQ(second->permittedDNSSubtrees(), (std::vector<std::string>{".b.example", "a.example"}));
        } else {
            EXPECT_NE(second->fingerprint(), first->fingerprint());
            EXPECT_NE(serialHexOf(secondRoot.get()), serialHexOf(firstRoot.get()));
            EXPECT_EQ(second->permittedDNSSubtrees(), (std::vector<std::string>{".b.example", "a.example", "c.example"}));
            EXPECT_EQ(certFile(), second->certificatePEM());
        }
    }
}

TEST_F(CertificateAuthorityTest, StoredRootThatDoesNotExcludeAllAddressesIsReissuedOnce) {
    // Stored roots made by the openssl command from the stored key, valid for 700 days from now.
    clock->set(std::chrono::system_clock::now());
    const std::string permitted = "permitted;DNS:.b.example,permitted;DNS:a.example";
    struct Case {
        const char* what;
        const char* nameConstraints; // nothing: no such extension
        bool reissued;
        std::vector<std::string> names; // permitted afterwards
    } cases[] = {
        {"permitted names only", "permitted", true, {".b.example", "a.example", "c.example"}},
        {"IPv4 excluded only", "permitted,excluded;IP:0.0.0.0/0.0.0.0", true, {".b.example", "a.example", "c.example"}},
        {"IPv6 excluded only", "permitted,excluded;IP:::/::", true, {".b.example", "a.example", "c.example"}},
        {"part of IPv4 excluded", "permitted,excluded;IP:10.0.0.0/255.0.0.0,excluded;IP:::/::", true,
         {".b.example", "a.example", "c.example"}},
        {"no name constraints", nullptr, true, {"a.example", "c.example"}},
        {"both excluded", "permitted,excluded;IP:::/::,excluded;IP:0.0.0.0/0.0.0.0", false, {".b.example", "a.example"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(state);
        const auto firstKey = publicKeyOf(root(*open({})).get());

        std::string constraints;
        if (c.nameConstraints) {
            constraints = std::string("nameConstraints = critical,") + c.nameConstraints;
            constraints.replace(constraints.find("permitted"), 9, permitted);
        }
        writeText(temp.path() / "root.cnf", "[req]\ndistinguished_name = dn\nx509_extensions = ext\nprompt = no\n"
                                            "[dn]\nCN = Verdaquin Local CA\nO = Verdaquin\n"
                                            "[ext]\nbasicConstraints = critical,CA:TRUE,pathlen:0\n"
                                            "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n" +
                                                constraints + "\n");
        const auto made = runCommand("openssl req -new -x509 -days 700 -config '" + (temp.path() / "root.cnf").string() +
                                     "' -key '" + (state / "ca-key.pem").string() + "' -out '" + (state / "ca-cert.pem").string() + "'");
        ASSERT_EQ(made.exitCode, 0) << made.output;
        const auto stored = certFile();

        log::Capture logs;
        const auto second = open({"c.example", "a.example"});
        EXPECT_EQ(second->certificateChanged(), c.reissued);
        EXPECT_EQ(second->permittedDNSSubtrees(), c.names);
        EXPECT_EQ(publicKeyOf(root(*second).get()), firstKey) << "the key is kept either way";
        EXPECT_EQ(logs.count("ca: re-issued root certificate: it did not exclude IP addresses"), c.reissued ? 1u : 0u);
        if (!c.reissued) {
            EXPECT_EQ(certFile(), stored);
            EXPECT_EQ(logs.lines().size(), 0u);
            continue;
        }
        EXPECT_EQ(certFile(), second->certificatePEM());
        const auto text = runCommand("openssl x509 -noout -text -in '" + (state / "ca-cert.pem").string() + "'");
        EXPECT_NE(text.output.find("Excluded:\n                  IP:0.0.0.0/0.0.0.0\n"
                                   "                  IP:0:0:0:0:0:0:0:0/0:0:0:0:0:0:0:0\n"),
                  std::string::npos)
            << text.output;

        // Only once: the next start keeps the re-issued root.
        logs.clear();
        const auto third = open({"c.example"});
        EXPECT_FALSE(third->certificateChanged());
        EXPECT_EQ(third->fingerprint(), second->fingerprint());
        EXPECT_EQ(logs.lines().size(), 0u);
    }
}

TEST_F(CertificateAuthorityTest, UnusableFilesAreReplacedNeverFatal) {
    // Another authority's files, for "valid but not ours".
    TempDir otherTemp;
    CertificateAuthority other(otherTemp.path(), {".foreign.example"}, clock);
    const auto otherKey = readText(otherTemp.path() / "ca-key.pem");
    const auto otherCert = readText(otherTemp.path() / "ca-cert.pem");

    const auto p384Key = [] {
        EVP_PKEY* key = EVP_EC_gen("P-384");
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        std::string pem(data, static_cast<std::size_t>(length));
        BIO_free(bio);
        EVP_PKEY_free(key);
        return pem;
    }();
    const auto garbageDER = [](const char* label) { return PEMDocument{label, std::string(80, '\x42')}.text(); };

    enum class File { key, cert };
    struct Case {
        const char* what;
        File file;
        std::optional<std::string> content; // nothing: the file is deleted
        bool newKey;
        bool keepsOldNames;
    } cases[] = {
        {"key deleted", File::key, std::nullopt, true, true},
        {"key not PEM", File::key, "not a key at all", true, true},
        {"key empty", File::key, "", true, true},
        {"key PEM of garbage", File::key, garbageDER("PRIVATE KEY"), true, true},
        {"key on another curve", File::key, p384Key, true, true},
        {"key as certificate", File::key, otherCert, true, true},
        {"certificate deleted", File::cert, std::nullopt, false, false},
        {"certificate not PEM", File::cert, "\x01\x02garbage", false, false},
        {"certificate PEM of garbage", File::cert, garbageDER("CERTIFICATE"), false, false},
        {"certificate holds a key", File::cert, otherKey, false, false},
        {"certificate for another key", File::cert, otherCert, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(state);
        const auto first = open({".old.example"});
        const auto firstRoot = root(*first);
        const auto path = state / (c.file == File::key ? "ca-key.pem" : "ca-cert.pem");
        if (c.content) {
            writeText(path, *c.content);
            std::filesystem::permissions(path, std::filesystem::perms(0644));
        } else {
            std::filesystem::remove(path);
        }

        std::unique_ptr<CertificateAuthority> second;
        ASSERT_NO_THROW(second = open({".new.example"}));
        EXPECT_TRUE(second->certificateChanged());
        EXPECT_EQ(permissionsOf(state / "ca-key.pem"), 0600u);
        const auto secondRoot = root(*second);
        EXPECT_EQ(publicKeyOf(secondRoot.get()) != publicKeyOf(firstRoot.get()), c.newKey);

        std::vector<std::string> expected{".new.example"};
        if (c.keepsOldNames) expected.push_back(".old.example");
        if (std::string_view(c.what) == "certificate for another key") expected.push_back(".foreign.example");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(second->permittedDNSSubtrees(), expected);

        // What was written is usable: a third start keeps it.
        const auto third = open({});
        EXPECT_FALSE(third->certificateChanged());
        EXPECT_EQ(third->fingerprint(), second->fingerprint());
    }
}

TEST_F(CertificateAuthorityTest, AcceptsSEC1KeyOfTheSameKey) {
    const auto first = open({".example.com"});
    const auto pkcs8 = PEMDocument::parse(keyFile());
    ASSERT_TRUE(pkcs8);
    const auto* in = reinterpret_cast<const unsigned char*>(pkcs8->der.data());
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &in, static_cast<long>(pkcs8->der.size()));
    ASSERT_NE(key, nullptr);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    const std::string sec1(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    EVP_PKEY_free(key);
    ASSERT_NE(sec1.find("BEGIN EC PRIVATE KEY"), std::string::npos);
    writeText(state / "ca-key.pem", sec1);

    const auto second = open({".example.com"});
    EXPECT_FALSE(second->certificateChanged());
    EXPECT_EQ(second->fingerprint(), first->fingerprint());
}

TEST_F(CertificateAuthorityTest, StateDirectoryThatIsAFileFailsConstruction) {
    std::filesystem::create_directories(state.parent_path());
    writeText(state, "a file where the directory should be");
    EXPECT_THROW(open({}), std::system_error);
}

TEST_F(CertificateAuthorityTest, PermitsNormalisesTheHostAndCachesTheAnswer) {
    const auto ca = open({"example.com", ".other.org"});
    struct Case {
        const char* host;
        bool permitted;
    } cases[] = {
        {"example.com", true},   {"API.Example.COM.", true}, {"a.b.example.com", true}, {"badexample.com", false},
        {"x.other.org", true},   {"other.org", false},       {"example.com..", false},  {"example.org", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ca->permits(c.host), c.permitted) << c.host;
    const auto cached = ca->cachedPermitAnswers();
    EXPECT_EQ(cached, std::size(cases));

    // Same names again in other spellings: answered from the cache, nothing added.
    EXPECT_TRUE(ca->permits("api.example.com"));
    EXPECT_TRUE(ca->permits("EXAMPLE.COM."));
    EXPECT_EQ(ca->cachedPermitAnswers(), cached);

    for (const char* empty : {"", "."}) {
        EXPECT_FALSE(ca->permits(empty)) << '"' << empty << '"';
        EXPECT_EQ(ca->cachedPermitAnswers(), cached) << "nothing cached for an empty host";
    }
}

TEST_F(CertificateAuthorityTest, PermitsOnlySubdomainsForADottedEntry) {
    const auto ca = open({".example.com"});
    EXPECT_FALSE(ca->permits("example.com"));
    EXPECT_TRUE(ca->permits("a.example.com"));
    std::filesystem::remove_all(state);
    const auto empty = open({});
    EXPECT_TRUE(empty->permittedDNSSubtrees().empty());
    EXPECT_FALSE(empty->permits("a.example.com"));
}

TEST_F(CertificateAuthorityTest, PermitsCacheIsEmptiedWhenFull) {
    const auto ca = open({".example.com"});
    for (int i = 0; i < 1024; ++i) ca->permits("h" + std::to_string(i) + ".example.com");
    EXPECT_EQ(ca->cachedPermitAnswers(), 1024u);
    EXPECT_TRUE(ca->permits("h5.example.com")) << "a cached host adds nothing";
    EXPECT_EQ(ca->cachedPermitAnswers(), 1024u);
    EXPECT_FALSE(ca->permits("new.example.org"));
    EXPECT_EQ(ca->cachedPermitAnswers(), 1u);
    EXPECT_TRUE(ca->permits("h5.example.com")) << "answers stay right after emptying";
}

TEST_F(CertificateAuthorityTest, MissingKeepsOrderAndDuplicatesAndDoesNotNormalise) {
    const auto ca = open({".example.com"});
    EXPECT_TRUE(ca->missing({".a.example.com", ".a.example.com"}).empty());
    EXPECT_EQ(ca->missing({"z.other.com", "A.EXAMPLE.COM", "a.example.com", "z.other.com", "example.com"}),
              (std::vector<std::string>{"z.other.com", "A.EXAMPLE.COM", "z.other.com", "example.com"}));

    std::filesystem::remove_all(state);
    const auto other = open({"other.com"});
    EXPECT_EQ(other->missing({".a.example.com", ".a.example.com"}),
              (std::vector<std::string>{".a.example.com", ".a.example.com"}));
}

TEST_F(CertificateAuthorityTest, EnsurePermitsWithEverythingCoveredChangesNothing) {
    { open({".example.com", "other.org"}); }
    const auto ca = open({});
    const auto pem = certFile();
    log::Capture logs;
    EXPECT_FALSE(ca->ensurePermits({"a.example.com", ".other.org", "other.org"}));
    EXPECT_FALSE(ca->certificateChanged());
    EXPECT_EQ(certFile(), pem);
    EXPECT_EQ(ca->certificatePEM(), pem);
    EXPECT_EQ(logs.lines().size(), 0u);
}

TEST_F(CertificateAuthorityTest, EnsurePermitsReissuesWithSameKeyAndEmptiesCaches) {
    { open({".example.com"}); }
    const auto ca = open({});
    ASSERT_FALSE(ca->certificateChanged());
    const auto before = root(*ca);
    const auto fingerprintBefore = ca->fingerprint();
    EXPECT_FALSE(ca->permits("api.new.example"));
    const auto contextBefore = ca->serverContext("a.example.com");

    log::Capture logs;
    clock->advance(1h);
    EXPECT_TRUE(ca->ensurePermits({"a.example.com", ".new.example", ".new.example"}));
    EXPECT_EQ(logs.count("ca: re-issued root certificate on request; re-trust required"), 1u);
    EXPECT_TRUE(ca->certificateChanged());
    EXPECT_EQ(ca->permittedDNSSubtrees(), (std::vector<std::string>{".example.com", ".new.example"}));

    const auto after = root(*ca);
    EXPECT_EQ(publicKeyOf(after.get()), publicKeyOf(before.get()));
    EXPECT_NE(serialHexOf(after.get()), serialHexOf(before.get()));
    EXPECT_NE(ca->fingerprint(), fingerprintBefore);
    EXPECT_EQ(certFile(), ca->certificatePEM());

    EXPECT_EQ(ca->cachedPermitAnswers(), 0u);
    EXPECT_TRUE(ca->permits("api.new.example")) << "the cached refusal is gone";
    const auto contextAfter = ca->serverContext("a.example.com");
    EXPECT_NE(contextAfter, contextBefore) << "a new leaf under the new root";

    // A later start keeps the widened root.
    const auto reopened = open({});
    EXPECT_FALSE(reopened->certificateChanged());
    EXPECT_EQ(reopened->fingerprint(), ca->fingerprint());
}

TEST_F(CertificateAuthorityTest, EnsurePermitsThatCannotStoreChangesNothing) {
    const auto ca = open({".example.com"});
    const auto fingerprint = ca->fingerprint();
    EXPECT_FALSE(ca->permits("a.new.example"));
    const auto context = ca->serverContext("a.example.com");
    // A directory in the certificate's place makes the atomic rename fail, even for root.
    std::filesystem::remove(state / "ca-cert.pem");
    std::filesystem::create_directories(state / "ca-cert.pem" / "occupied");

    EXPECT_THROW(ca->ensurePermits({".new.example"}), std::system_error);
    EXPECT_EQ(ca->fingerprint(), fingerprint);
    EXPECT_EQ(ca->permittedDNSSubtrees(), std::vector<std::string>{".example.com"});
    EXPECT_EQ(ca->cachedPermitAnswers(), 1u);
    EXPECT_EQ(ca->serverContext("a.example.com"), context);
}

TEST_F(CertificateAuthorityTest, RootValidityEndsAreWholeSecondsInTheRightTimeType) {
    struct Case {
        Clock::TimePoint issued;
        const char* notBeforeType;
        const char* notAfterType;
    } cases[] = {
        {fixedTime() + 600ms, "UTCTIME", "UTCTIME"},
        {std::chrono::sys_days{std::chrono::year{2049} / 3 / 1}, "UTCTIME", "GENERALIZEDTIME"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(state);
        clock->set(c.issued);
        const auto ca = open({});
        const auto cert = root(*ca);
        const auto rounded = std::chrono::round<std::chrono::seconds>(c.issued);
        const auto asTime = [](const ASN1_TIME* t) {
            std::tm tm{};
            ASN1_TIME_to_tm(t, &tm);
            return std::chrono::system_clock::from_time_t(timegm(&tm));
        };
        EXPECT_EQ(asTime(X509_get0_notBefore(cert.get())), rounded - 300s);
        EXPECT_EQ(asTime(X509_get0_notAfter(cert.get())), rounded + CertificateAuthority::rootValidity);

        writeText(temp.path() / "root.pem", ca->certificatePEM());
        std::vector<std::string> times;
        for (const auto& line : asn1parse(temp.path() / "root.pem"))
            if (line.type.find("TIME") != std::string::npos) times.push_back(line.type);
        EXPECT_EQ(times, (std::vector<std::string>{c.notBeforeType, c.notAfterType}));
    }
}

TEST_F(CertificateAuthorityTest, ConcurrentCallersShareOneLockSafely) {
    const auto ca = open({".example.com"});
    constexpr int kThreads = 4;

    // Concurrent first calls for one host: the later callers find the leaf the first one issued.
    std::vector<std::shared_ptr<boost::asio::ssl::context>> contexts(kThreads);
    {
        std::latch start(kThreads);
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                contexts[static_cast<std::size_t>(t)] = ca->serverContext("same.example.com");
            });
    }
    for (const auto& context : contexts) EXPECT_EQ(context, contexts[0]);

    // Decisions, widening, leaves and reads at once: answers for names the widening does not touch
    // never change.
    std::atomic<int> wrong{0};
    {
        std::latch start(kThreads + 1);
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                for (int i = 0; i < 300; ++i) {
                    if (!ca->permits("h" + std::to_string(i) + ".example.com")) ++wrong;
                    if (ca->permits("h" + std::to_string(i) + ".example.net")) ++wrong;
                    if (i % 100 == 0) {
                        (void)ca->serverContext("h" + std::to_string(i) + ".example.com");
                        (void)ca->issueLeaf("x.example.com");
                        (void)ca->fingerprint();
                    }
                }
            });
        threads.emplace_back([&] {
            start.arrive_and_wait();
            if (!ca->ensurePermits({".example.org"})) ++wrong;
        });
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(ca->permits("a.example.org"));
}
