#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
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
                                 "X509v3 Name Constraints: critical\n                Permitted:\n                  DNS:.example.com\n                  DNS:api.example.org\n"})
        EXPECT_NE(rootText.output.find(expected), std::string::npos) << expected << "\n" << rootText.output;
    EXPECT_EQ(extensionHeaders(rootText.output),
              (std::vector<std::string>{"X509v3 Basic Constraints: critical", "X509v3 Key Usage: critical",
                                        "X509v3 Name Constraints: critical", "X509v3 Subject Key Identifier:"}));

    const auto leafText = runCommand("openssl x509 -text -noout -in '" + leafPath.string() + "'");
    ASSERT_EQ(leafText.exitCode, 0) << leafText.output;
    for (const char* expected : {"Version: 3 (0x2)", "Signature Algorithm: ecdsa-with-SHA256", "Issuer: CN = Verdaquin Local CA, O = Verdaquin",
                                 "Subject: CN = api.example.com, O = Verdaquin", "ASN1 OID: prime256v1",
                                 "X509v3 Basic Constraints: critical\n                CA:FALSE",
                                 "X509v3 Key Usage: \n                Digital Signature, Key Encipherment\n",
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
                   tlv("30", tlv("A0", tlv("30", dnsName(".example.com")) + tlv("30", dnsName("api.example.org"))))},
                  {"X509v3 Subject Key Identifier", false, tlv("04", keyIdHex)},
              }));

    const auto leafLines = asn1parse(leafPath);
    EXPECT_EQ(typesOf(leafLines, "UTF8STRING"),
              (std::vector<std::string>{"Verdaquin Local CA", "Verdaquin", "api.example.com", "Verdaquin"}));
    EXPECT_EQ(extensionsOf(leafLines),
              (std::vector<Extension>{
                  {"X509v3 Basic Constraints", true, "3000"},
                  {"X509v3 Key Usage", false, "030205A0"},
                  {"X509v3 Extended Key Usage", false, "300A06082B06010505070301"},
                  {"X509v3 Subject Alternative Name", false, tlv("30", dnsName("api.example.com"))},
                  {"X509v3 Authority Key Identifier", false, tlv("30", tlv("80", keyIdHex))},
              }));
}

TEST_F(LeafCertificateTest, RootWithoutNamesHasAnEmptyNameConstraints) {
    TempDir other;
    CertificateAuthority empty(other.path(), {});
    const auto path = write("empty.pem", empty.certificatePEM());
    const auto extensions = extensionsOf(asn1parse(path));
    ASSERT_EQ(extensions.size(), 4u);
    EXPECT_EQ(extensions[2], (Extension{"X509v3 Name Constraints", true, "3000"}));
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
        std::string selected;
    } cases[] = {
        {{"http/1.1"}, "http/1.1"},
        {{"h2", "http/1.1"}, "http/1.1"},
        {{"h2"}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.offered));
        const auto result = handshake(context, ca.certificatePEM(), host, c.offered);
        EXPECT_NE(result.alpn, "h2");
        if (c.offered == std::vector<std::string>{"h2"} && result.client) continue; // refusing outright is fine too
        ASSERT_FALSE(result.client) << result.client.message();
        EXPECT_FALSE(result.server) << result.server.message();
        EXPECT_EQ(result.alpn, c.selected);
        ASSERT_EQ(result.chainDER.size(), 2u);
        EXPECT_EQ(result.chainDER[0], derOf(leafOf(context)));
        EXPECT_EQ(result.chainDER[1], rootDER);
    }
}

TEST_F(LeafCertificateTest, TLSClientRefusesAContextForAHostOutsideTheSubtrees) {
    const auto result = handshake(ca.serverContext("evil.com"), ca.certificatePEM(), "evil.com", {"http/1.1"});
    EXPECT_TRUE(result.client) << "the name constraints reject the leaf";
}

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

    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ssl::stream<tcp::socket> server(io, *ca.serverContext(host));
    boost::system::error_code serverError = asio::error::would_block;
    const std::string greeting = "hello";
    acceptor.async_accept(server.next_layer(), [&](boost::system::error_code ec) {
        if (ec) {
            serverError = ec;
            return;
        }
        server.async_handshake(ssl::stream_base::server, [&](boost::system::error_code hec) {
            serverError = hec;
            if (!hec) asio::async_write(server, asio::buffer(greeting), [](boost::system::error_code, std::size_t) {});
        });
    });
    std::thread loop([&] { io.run(); });

    const auto port = acceptor.local_endpoint().port();
    const auto result = runCommand("/usr/bin/python3 '" + script.string() + "' '" + rootPath.string() + "' " +
                                   std::to_string(port) + " " + host);
    asio::post(io, [&] {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        server.next_layer().close(ignored);
    });
    loop.join();

    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "alpn=http/1.1 strict=1 data=hello\n");
    EXPECT_FALSE(serverError) << serverError.message();
}
