#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "VerdaquinCore/CertificateAuthority/CertificateAuthority.hpp"
#include "tests/CertificateAuthority/CATestSupport.hpp"
#include "tests/support/TempDir.hpp"

using namespace verdaquin;
using namespace verdaquin::test;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

namespace {

const std::vector<std::string> kPermitted{".example.com", "api.example.org"};

Clock::TimePoint asTime(const ASN1_TIME* t) {
    std::tm tm{};
    ASN1_TIME_to_tm(t, &tm);
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

X509* leafOf(const std::shared_ptr<ssl::context>& context) { return SSL_CTX_get0_certificate(context->native_handle()); }

std::vector<std::string> extensionHeaders(const std::string& text) {
    std::vector<std::string> headers;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto start = line.find("X509v3 ");
        if (start == std::string::npos || line.find("X509v3 extensions") != std::string::npos) continue;
        auto header = line.substr(start);
        while (!header.empty() && header.back() == ' ') header.pop_back();
        headers.push_back(header);
    }
    return headers;
}

/// Extensions as `openssl asn1parse` shows them: name, whether marked critical, value bytes (hex).
struct Extension {
    std::string name;
    bool critical;
    std::string valueHex;
    bool operator==(const Extension&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Extension& e) {
    return os << e.name << (e.critical ? " critical " : " ") << e.valueHex;
}

std::vector<Extension> extensionsOf(const std::vector<ASN1Line>& lines) {
    std::vector<Extension> extensions;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].type != "OBJECT" || !lines[i].value.starts_with("X509v3 ")) continue;
        Extension e{lines[i].value, false, ""};
        std::size_t j = i + 1;
        if (j < lines.size() && lines[j].type == "BOOLEAN") e.critical = lines[j++].value == "255";
        if (j < lines.size() && lines[j].type == "OCTET STRING") e.valueHex = lines[j].value;
        extensions.push_back(e);
    }
    return extensions;
}

std::vector<std::string> typesOf(const std::vector<ASN1Line>& lines, const std::string& type) {
    std::vector<std::string> values;
    for (const auto& line : lines)
        if (line.type == type) values.push_back(line.value);
    return values;
}

std::string hexUpper(std::string_view bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

/// A short-form DER element in hex: tag, length, content.
std::string tlv(const std::string& tagHex, const std::string& contentHex) {
    return tagHex + hexUpper(std::string(1, static_cast<char>(contentHex.size() / 2))) + contentHex;
}

std::string dnsName(std::string_view name) { return tlv("82", hexUpper(name)); }

/// excludedSubtrees [1] holding iPAddress [7] 0.0.0.0 with mask 0.0.0.0, then :: with mask ::.
const std::string kExcludedAddresses =
    tlv("A1", tlv("30", tlv("87", std::string(16, '0'))) + tlv("30", tlv("87", std::string(64, '0'))));

class LeafCertificateTest : public ::testing::Test {
protected:
    TempDir temp;
    // Leaves checked by openssl and by TLS clients must be valid now, so these use the real clock.
    CertificateAuthority ca{temp.path() / "state", kPermitted};

    std::filesystem::path write(const std::string& name, const std::string& text) {
        const auto path = temp.path() / name;
        writeText(path, text);
        return path;
    }
};

} // namespace

TEST(LeafContextCacheTest, ContextIsReusedUntilItsLeafHasADayOrLessToRun) {
    TempDir temp;
    const auto start = std::chrono::sys_days{std::chrono::year{2030} / 6 / 1} + 600ms;
    auto clock = std::make_shared<ManualClock>(start);
    CertificateAuthority ca(temp.path(), kPermitted, clock);

    const auto first = ca.serverContext("API.example.com");
    EXPECT_EQ(ca.serverContext("api.example.com"), first) << "keyed by the lower-cased host";
    EXPECT_NE(ca.serverContext("other.example.com"), first);
    // Each end rounded to the nearest second.
    const auto issued = std::chrono::round<std::chrono::seconds>(start);
    EXPECT_EQ(asTime(X509_get0_notBefore(leafOf(first))), issued - 300s);
    EXPECT_EQ(asTime(X509_get0_notAfter(leafOf(first))), issued + CertificateAuthority::leafValidity);

    struct Case {
        const char* host;
        std::chrono::seconds left; // time the cached leaf still has to run
        bool renewed;
    } cases[] = {
        {"a.example.com", 25h, false},
        {"b.example.com", 86400s + 1s, false},
        {"c.example.com", 86400s, true},
        {"d.example.com", 23h, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        clock->set(start);
        const auto before = ca.serverContext(c.host);
        const auto serial = serialHexOf(leafOf(before));
        clock->set(asTime(X509_get0_notAfter(leafOf(before))) - c.left);
        const auto after = ca.serverContext(c.host);
        EXPECT_EQ(after != before, c.renewed);
        if (!c.renewed) continue;
        EXPECT_NE(serialHexOf(leafOf(after)), serial);
        EXPECT_EQ(asTime(X509_get0_notAfter(leafOf(after))),
                  std::chrono::round<std::chrono::seconds>(clock->now()) + CertificateAuthority::leafValidity);
        EXPECT_EQ(ca.serverContext(c.host), after) << "the renewed entry replaced the old one";
    }
    EXPECT_EQ(ca.cachedContexts(), 6u) << "renewal replaces an entry, never adds one";
}

TEST(LeafContextCacheTest, LeastRecentlyUsedHostIsEvictedPastTheLimit) {
    TempDir temp;
    CertificateAuthority ca(temp.path(), kPermitted);
    ca.setContextCacheLimit(3);
    const auto context = [&](const char* label) { return ca.serverContext(std::string(label) + ".example.com"); };

    const auto a = context("a");
    const auto b = context("b");
    const auto c = context("c");
    EXPECT_EQ(context("a"), a);
    const auto d = context("d");
    EXPECT_EQ(ca.cachedContexts(), 3u);

    // Recency now runs d, a, c: b went when d came in.
    EXPECT_EQ(context("a"), a);
    const auto newB = context("b"); // evicts c
    EXPECT_NE(newB, b);
    EXPECT_EQ(context("d"), d);
    EXPECT_NE(context("c"), c); // evicts a
    EXPECT_EQ(context("b"), newB);
    EXPECT_EQ(ca.cachedContexts(), 3u);

    // Lowering the limit evicts at once and keeps the most recent; no limit goes below one host.
    ca.setContextCacheLimit(0);
    EXPECT_EQ(ca.cachedContexts(), 1u);
    EXPECT_EQ(context("b"), newB);
    EXPECT_NE(context("d"), d);
    EXPECT_EQ(ca.cachedContexts(), 1u);
}

TEST_F(LeafCertificateTest, IssueLeafIsFreshEveryCallAndLeavesTheCacheAlone) {
    const auto context = ca.serverContext("api.example.com");
    const auto a = ca.issueLeaf("api.example.com");
    const auto b = ca.issueLeaf("api.example.com");
    EXPECT_NE(a.certificateDER, b.certificateDER);
    EXPECT_NE(a.privateKeyDER, b.privateKeyDER);
    EXPECT_EQ(ca.serverContext("api.example.com"), context);
    EXPECT_NE(derOf(leafOf(context)), a.certificateDER);
    // The key is PKCS#8 and belongs to the certificate.
    ASSERT_TRUE(PEMDocument::parse(a.privateKeyPEM()));
    EXPECT_EQ(PEMDocument::parse(a.privateKeyPEM())->label, "PRIVATE KEY");
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(a.privateKeyDER.data());
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &keyBytes, static_cast<long>(a.privateKeyDER.size()));
    ASSERT_NE(info, nullptr);
    EVP_PKEY* key = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(X509_check_private_key(certificateFromDER(a.certificateDER).get(), key), 1);
    EXPECT_EQ(X509_check_private_key(certificateFromDER(b.certificateDER).get(), key), 0);
    EVP_PKEY_free(key);

    // The host text is used as given: capitals and a trailing dot stay.
    const auto dotted = certificateFromDER(ca.issueLeaf("Api.Example.com.").certificateDER);
    ASSERT_TRUE(dotted);
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(dotted.get()), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "Api.Example.com.");
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(dotted.get(), NID_subject_alt_name, nullptr, nullptr));
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
    const GENERAL_NAME* san = sk_GENERAL_NAME_value(names, 0);
    ASSERT_EQ(san->type, GEN_DNS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(san->d.dNSName))), "Api.Example.com.");
    GENERAL_NAMES_free(names);
    // The context cache lower-cases but keeps the dot.
    char contextCN[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(leafOf(ca.serverContext("Api.Example.com."))), NID_commonName, contextCN,
                              sizeof contextCN);
    EXPECT_STREQ(contextCN, "api.example.com.");
}

TEST_F(LeafCertificateTest, SerialNumbersArePositiveMinimalAndDistinct) {
    std::set<std::string> serials;
    for (int i = 0; i < 64; ++i) {
        const auto leaf = certificateFromDER(ca.issueLeaf("api.example.com").certificateDER);
        ASSERT_TRUE(leaf);
        // The DER content octets of the serial INTEGER.
        unsigned char* der = nullptr;
        const int length = i2d_ASN1_INTEGER(X509_get0_serialNumber(leaf.get()), &der);
        ASSERT_GT(length, 2);
        const std::string content(reinterpret_cast<const char*>(der) + 2, static_cast<std::size_t>(length - 2));
        OPENSSL_free(der);
        ASSERT_LE(content.size(), 21u);
        const auto first = static_cast<unsigned char>(content[0]);
        EXPECT_EQ(first & 0x80, 0) << "positive";
        if (first == 0) {
            EXPECT_GE(static_cast<unsigned char>(content[1]), 0x80) << "a zero byte only as sign padding";
        }
        EXPECT_LE(content.size() - (first == 0 ? 1 : 0), 20u);
        serials.insert(content);
    }
    EXPECT_EQ(serials.size(), 64u);
}

TEST_F(LeafCertificateTest, RootAndLeafCarryExactlyTheDescribedFields) {
    const auto rootPath = write("root.pem", ca.certificatePEM());
    const auto leafPath = write("leaf.pem", ca.issueLeaf("api.example.com").certificatePEM());

    const auto rootText = runCommand("openssl x509 -text -noout -in '" + rootPath.string() + "'");
    ASSERT_EQ(rootText.exitCode, 0) << rootText.output;
    for (const char* expected : {"Version: 3 (0x2)", "Signature Algorithm: ecdsa-with-SHA256", "Issuer: CN = Verdaquin Local CA, O = Verdaquin",
                                 "Subject: CN = Verdaquin Local CA, O = Verdaquin", "ASN1 OID: prime256v1",
                                 "X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0",
                                 "X509v3 Key Usage: critical\n                Certificate Sign, CRL Sign",
                                 "X509v3 Name Constraints: critical\n                Permitted:\n                  DNS:.example.com\n                  DNS:api.example.org\n"
                                 "                Excluded:\n                  IP:0.0.0.0/0.0.0.0\n"
                                 "                  IP:0:0:0:0:0:0:0:0/0:0:0:0:0:0:0:0\n"})
        EXPECT_NE(rootText.output.find(expected), std::string::npos) << expected << "\n" << rootText.output;
    EXPECT_EQ(extensionHeaders(rootText.output),
              (std::vector<std::string>{"X509v3 Basic Constraints: critical", "X509v3 Key Usage: critical",
                                        "X509v3 Name Constraints: critical", "X509v3 Subject Key Identifier:"}));

    const auto leafText = runCommand("openssl x509 -text -noout -in '" + leafPath.string() + "'");
    ASSERT_EQ(leafText.exitCode, 0) << leafText.output;
    for (const char* expected : {"Version: 3 (0x2)", "Signature Algorithm: ecdsa-with-SHA256", "Issuer: CN = Verdaquin Local CA, O = Verdaquin",
                                 "Subject: CN = api.example.com, O = Verdaquin", "ASN1 OID: prime256v1",
                                 "X509v3 Basic Constraints: critical\n                CA:FALSE",
                                 "X509v3 Key Usage: \n                Digital Signature\n",
                                 "X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n",
                                 "X509v3 Subject Alternative Name: \n                DNS:api.example.com\n"})
        EXPECT_NE(leafText.output.find(expected), std::string::npos) << expected << "\n" << leafText.output;
    EXPECT_EQ(extensionHeaders(leafText.output),
              (std::vector<std::string>{"X509v3 Basic Constraints: critical", "X509v3 Key Usage:", "X509v3 Extended Key Usage:",
                                        "X509v3 Subject Alternative Name:", "X509v3 Authority Key Identifier:"}));

    // The encoding itself: string types, exact extension bytes, key identifiers.
    const auto root = certificateFromPEM(readText(rootPath));
    unsigned char keyId[20];
    unsigned int keyIdLength = 0;
    ASSERT_EQ(X509_pubkey_digest(root.get(), EVP_sha1(), keyId, &keyIdLength), 1);
    const std::string keyIdHex = hexUpper(std::string_view(reinterpret_cast<const char*>(keyId), keyIdLength));

    const auto rootLines = asn1parse(rootPath);
    EXPECT_EQ(typesOf(rootLines, "UTF8STRING"),
              (std::vector<std::string>{"Verdaquin Local CA", "Verdaquin", "Verdaquin Local CA", "Verdaquin"}));
    EXPECT_TRUE(typesOf(rootLines, "PRINTABLESTRING").empty());
    EXPECT_EQ(extensionsOf(rootLines),
              (std::vector<Extension>{
                  {"X509v3 Basic Constraints", true, "30060101FF020100"},
                  {"X509v3 Key Usage", true, "03020106"},
                  {"X509v3 Name Constraints", true,
                   tlv("30", tlv("A0", tlv("30", dnsName(".example.com")) + tlv("30", dnsName("api.example.org"))) +
                                 kExcludedAddresses)},
                  {"X509v3 Subject Key Identifier", false, tlv("04", keyIdHex)},
              }));

    const auto leafLines = asn1parse(leafPath);
    EXPECT_EQ(typesOf(leafLines, "UTF8STRING"),
              (std::vector<std::string>{"Verdaquin Local CA", "Verdaquin", "api.example.com", "Verdaquin"}));
    EXPECT_EQ(extensionsOf(leafLines),
              (std::vector<Extension>{
                  {"X509v3 Basic Constraints", true, "3000"},
                  {"X509v3 Key Usage", false, "03020780"}, // digitalSignature alone
                  {"X509v3 Extended Key Usage", false, "300A06082B06010505070301"},
                  {"X509v3 Subject Alternative Name", false, tlv("30", dnsName("api.example.com"))},
                  {"X509v3 Authority Key Identifier", false, tlv("30", tlv("80", keyIdHex))},
              }));
}

TEST_F(LeafCertificateTest, RootWithoutNamesCarriesOnlyTheAddressExclusions) {
    TempDir other;
    CertificateAuthority empty(other.path(), {});
    const auto path = write("empty.pem", empty.certificatePEM());
    const auto extensions = extensionsOf(asn1parse(path));
    ASSERT_EQ(extensions.size(), 4u);
    EXPECT_EQ(extensions[2], (Extension{"X509v3 Name Constraints", true, tlv("30", kExcludedAddresses)}));
}

TEST_F(LeafCertificateTest, OpenSSLVerifiesLeavesInsideTheSubtreesOnly) {
    const auto rootPath = write("root.pem", ca.certificatePEM());
    struct Case {
        const char* host;
        bool accepted;
    } cases[] = {
        {"api.example.com", true}, {"deep.a.example.com", true}, {"api.example.org", true},
        {"example.com", false},    {"evil.com", false},          {"www.example.org", false},
    };
    for (const auto& c : cases) {
        const auto leafPath = write("leaf.pem", ca.issueLeaf(c.host).certificatePEM());
        const auto result = runCommand("openssl verify -x509_strict -purpose sslserver -verify_hostname " + std::string(c.host) +
                                       " -CAfile '" + rootPath.string() + "' '" + leafPath.string() + "'");
        if (c.accepted) {
            EXPECT_EQ(result.exitCode, 0) << c.host << ": " << result.output;
            EXPECT_NE(result.output.find(": OK"), std::string::npos) << result.output;
        } else {
            EXPECT_NE(result.exitCode, 0) << c.host;
            EXPECT_NE(result.output.find("permitted subtree violation"), std::string::npos) << c.host << ": " << result.output;
        }
    }
}

namespace {

struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKeyHandle = std::unique_ptr<EVP_PKEY, PKeyFree>;

/// A leaf made outside the authority but signed with its root key as read from ca-key.pem: what
/// a leaked key could produce. `subjectAltName` is in openssl's configuration syntax
/// ("IP:127.0.0.1,DNS:a.example.com"), empty for no such extension. Empty on failure.
std::string leafSignedWithRootKey(const std::filesystem::path& stateDirectory, const std::string& rootPEM,
                                  const std::string& commonName, const std::string& subjectAltName) {
    const auto keyText = readText(stateDirectory / "ca-key.pem");
    BIO* bio = BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size()));
    PKeyHandle rootKey(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    const auto root = certificateFromPEM(rootPEM);
    PKeyHandle leafKey(EVP_EC_gen("P-256"));
    X509Handle leaf(X509_new());
    if (!rootKey || !root || !leafKey || !leaf) return {};

    X509* cert = leaf.get();
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 4242);
    X509_gmtime_adj(X509_getm_notBefore(cert), -300);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(root.get()));
    X509_set_pubkey(cert, leafKey.get());

    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, root.get(), cert, nullptr, nullptr, 0);
    std::vector<std::pair<int, std::string>> extensions{{NID_basic_constraints, "critical,CA:FALSE"},
                                                        {NID_key_usage, "digitalSignature"},
                                                        {NID_ext_key_usage, "serverAuth"},
                                                        {NID_authority_key_identifier, "keyid:always"}};
    if (!subjectAltName.empty()) extensions.emplace_back(NID_subject_alt_name, subjectAltName);
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
        if (extension == nullptr) return {};
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
    }
    if (X509_sign(cert, rootKey.get(), EVP_sha256()) <= 0) return {};
    return PEMDocument{"CERTIFICATE", derOf(cert)}.text();
}

} // namespace

TEST_F(LeafCertificateTest, OpenSSLRefusesLeavesForIPAddressesEvenWhenSignedWithTheRootKey) {
    const auto rootPath = write("root.pem", ca.certificatePEM());
    struct Case {
        const char* what;
        const char* commonName;
        const char* subjectAltName;
        const char* verifyOption;
        const char* error; // nothing: accepted
    } cases[] = {
        {"permitted host", "api.example.com", "DNS:api.example.com", "-verify_hostname api.example.com", nullptr},
        {"IPv4 address", "Local Server", "IP:127.0.0.1", "-verify_ip 127.0.0.1", "excluded subtree violation"},
        {"IPv6 address", "Local Server", "IP:::1", "-verify_ip ::1", "excluded subtree violation"},
        {"permitted host and an address", "api.example.com", "DNS:api.example.com,IP:10.0.0.1", "-verify_ip 10.0.0.1",
         "excluded subtree violation"},
        // Without a subject alternative name the common name is checked as a DNS name instead.
        {"address in the common name only", "127.0.0.1", "", "", "permitted subtree violation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto leaf = leafSignedWithRootKey(temp.path() / "state", ca.certificatePEM(), c.commonName, c.subjectAltName);
        ASSERT_FALSE(leaf.empty());
        const auto leafPath = write("forged.pem", leaf);
        const auto result = runCommand("openssl verify -x509_strict -purpose sslserver " + std::string(c.verifyOption) +
                                       " -CAfile '" + rootPath.string() + "' '" + leafPath.string() + "'");
        if (c.error == nullptr) {
            EXPECT_EQ(result.exitCode, 0) << result.output;
        } else {
            EXPECT_NE(result.exitCode, 0) << result.output;
            EXPECT_NE(result.output.find(c.error), std::string::npos) << result.output;
        }
    }
}

namespace {

struct HandshakeResult {
    boost::system::error_code client;
    boost::system::error_code server;
    std::string alpn;
    std::vector<std::string> chainDER;
};

/// One TLS handshake on loopback: the server side uses `serverContext`, the client trusts only
/// `rootPEM`, checks `host` and offers `alpn`.
HandshakeResult handshake(const std::shared_ptr<ssl::context>& serverContext, const std::string& rootPEM, const std::string& host,
                          const std::vector<std::string>& alpn) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ssl::stream<tcp::socket> server(io, *serverContext);

    ssl::context clientContext(ssl::context::tls_client);
    clientContext.add_certificate_authority(asio::buffer(rootPEM));
    clientContext.set_verify_mode(ssl::verify_peer);
    ssl::stream<tcp::socket> client(io, clientContext);
    SSL_set_tlsext_host_name(client.native_handle(), host.c_str());
    client.set_verify_callback(ssl::host_name_verification(host));
    if (!alpn.empty()) {
        std::string wire;
        for (const auto& protocol : alpn) wire.append(1, static_cast<char>(protocol.size())).append(protocol);
        SSL_set_alpn_protos(client.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
    }

    HandshakeResult result;
    acceptor.async_accept(server.next_layer(), [&](boost::system::error_code ec) {
        if (ec) {
            result.server = ec;
            return;
        }
        server.async_handshake(ssl::stream_base::server, [&](boost::system::error_code hec) { result.server = hec; });
    });
    client.next_layer().async_connect(acceptor.local_endpoint(), [&](boost::system::error_code ec) {
        if (ec) {
            result.client = ec;
            return;
        }
        client.async_handshake(ssl::stream_base::client, [&](boost::system::error_code hec) {
            result.client = hec;
            // A failed client closes, so the server's handshake ends too.
            if (hec) client.next_layer().close();
        });
    });
    io.run();

    const unsigned char* selected = nullptr;
    unsigned int selectedLength = 0;
    SSL_get0_alpn_selected(client.native_handle(), &selected, &selectedLength);
    result.alpn.assign(reinterpret_cast<const char*>(selected), selectedLength);
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client.native_handle())) {
        for (int i = 0; i < sk_X509_num(chain); ++i) result.chainDER.push_back(derOf(sk_X509_value(chain, i)));
    }
    return result;
}

} // namespace

TEST_F(LeafCertificateTest, TLSHandshakePresentsLeafAndRootAndSpeaksOnlyHTTP11) {
    const std::string host = "api.example.com";
    const auto context = ca.serverContext(host);
    const auto rootDER = PEMDocument::parse(ca.certificatePEM())->der;
    struct Case {
        std::vector<std::string> offered;
        std::optional<std::string> selected; // nothing: refused with no_application_protocol
    } cases[] = {
        {{"http/1.1"}, "http/1.1"},
        {{"h2", "http/1.1"}, "http/1.1"},
        {{"http/1.1", "h2"}, "http/1.1"},
        {{}, ""},
        {{"h2"}, std::nullopt},
        {{"h2", "http/1.0"}, std::nullopt},
        {{"HTTP/1.1"}, std::nullopt}, // protocol names compare as exact bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.offered));
        const auto result = handshake(context, ca.certificatePEM(), host, c.offered);
        if (!c.selected) {
            ASSERT_TRUE(result.client);
            EXPECT_EQ(result.client.category(), asio::error::get_ssl_category());
            // The client read alert 120, which OpenSSL reports as reason 1000 + alert number.
            EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(result.client.value())), SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL)
                << result.client.message();
            EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(result.server.value())), SSL_R_NO_APPLICATION_PROTOCOL)
                << result.server.message();
            EXPECT_EQ(result.alpn, "");
            continue;
        }
        ASSERT_FALSE(result.client) << result.client.message();
        EXPECT_FALSE(result.server) << result.server.message();
        EXPECT_EQ(result.alpn, *c.selected);
        ASSERT_EQ(result.chainDER.size(), 2u);
        EXPECT_EQ(result.chainDER[0], derOf(leafOf(context)));
        EXPECT_EQ(result.chainDER[1], rootDER);
    }
}

TEST_F(LeafCertificateTest, TLSClientRefusesAContextForAHostOutsideTheSubtrees) {
    const auto result = handshake(ca.serverContext("evil.com"), ca.certificatePEM(), "evil.com", {"http/1.1"});
    EXPECT_TRUE(result.client) << "the name constraints reject the leaf";
}

namespace {

/// A TLS server on loopback that accepts one connection on its own thread, handshakes with
/// `context` and, once the handshake succeeds, writes `greeting`. For clients run as commands.
class OneConnectionTLSServer {
public:
    OneConnectionTLSServer(const std::shared_ptr<ssl::context>& context, std::string greeting)
        : server_(io_, *context), greeting_(std::move(greeting)) {
        acceptor_.async_accept(server_.next_layer(), [this](boost::system::error_code ec) {
            if (ec) {
                error_ = ec;
                return;
            }
            server_.async_handshake(ssl::stream_base::server, [this](boost::system::error_code hec) {
                error_ = hec;
                if (!hec && !greeting_.empty())
                    asio::async_write(server_, asio::buffer(greeting_), [](boost::system::error_code, std::size_t) {});
            });
        });
        loop_ = std::thread([this] { io_.run(); });
    }
    ~OneConnectionTLSServer() { finish(); }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    /// Closes the sockets, stops the thread and returns the server's handshake outcome
    /// (would_block when no connection was handshaken).
    boost::system::error_code finish() {
        if (loop_.joinable()) {
            asio::post(io_, [this] {
                boost::system::error_code ignored;
                acceptor_.close(ignored);
                server_.next_layer().close(ignored);
            });
            loop_.join();
        }
        return error_;
    }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    ssl::stream<tcp::socket> server_;
    std::string greeting_;
    boost::system::error_code error_ = asio::error::would_block;
    std::thread loop_;
};

} // namespace

TEST_F(LeafCertificateTest, PythonStrictClientCompletesHandshake) {
    const std::string host = "api.example.com";
    const auto rootPath = write("root.pem", ca.certificatePEM());
    const auto script = write("client.py", R"PY(
import socket, ssl, sys
ctx = ssl.create_default_context(cafile=sys.argv[1])
ctx.verify_flags |= ssl.VERIFY_X509_STRICT
ctx.set_alpn_protocols(["h2", "http/1.1"])
with socket.create_connection(("127.0.0.1", int(sys.argv[2])), timeout=10) as raw:
    with ctx.wrap_socket(raw, server_hostname=sys.argv[3]) as tls:
        data = tls.recv(16)
        print("alpn=%s strict=%d data=%s" % (tls.selected_alpn_protocol(), bool(ctx.verify_flags & ssl.VERIFY_X509_STRICT), data.decode()))
)PY");

    OneConnectionTLSServer server(ca.serverContext(host), "hello");
    const auto result = runCommand("/usr/bin/python3 '" + script.string() + "' '" + rootPath.string() + "' " +
                                   std::to_string(server.port()) + " " + host);
    const auto serverError = server.finish();

    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "alpn=http/1.1 strict=1 data=hello\n");
    EXPECT_FALSE(serverError) << serverError.message();
}

TEST_F(LeafCertificateTest, OpenSSLClientIsRefusedWhenItOffersNoHTTP11) {
    const std::string host = "api.example.com";
    const auto rootPath = write("root.pem", ca.certificatePEM());
    const auto context = ca.serverContext(host);
    struct Case {
        const char* alpnOption;
        bool refused;
        const char* expected; // in the client's output
    } cases[] = {
        {"-alpn h2", true, "alert no application protocol"},
        {"-alpn h2,http/1.1", false, "ALPN protocol: http/1.1"},
        {"", false, "No ALPN negotiated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alpnOption);
        OneConnectionTLSServer server(context, "");
        const auto result = runCommand("timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) +
                                       " -servername " + host + " -verify_return_error -CAfile '" + rootPath.string() + "' " +
                                       c.alpnOption + " </dev/null");
        const auto serverError = server.finish();
        EXPECT_NE(result.output.find(c.expected), std::string::npos) << result.output;
        if (c.refused) {
            EXPECT_NE(result.exitCode, 0) << result.output;
            EXPECT_NE(result.output.find("SSL alert number 120"), std::string::npos) << result.output;
            EXPECT_TRUE(serverError);
        } else {
            EXPECT_EQ(result.exitCode, 0) << result.output;
            EXPECT_NE(result.output.find("Verify return code: 0 (ok)"), std::string::npos) << result.output;
            EXPECT_FALSE(serverError) << serverError.message();
        }
    }
}
