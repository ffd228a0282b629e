#include "tests/support/TestCA.hpp"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace verdaquin::test {

namespace {

struct KeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct CertFree { void operator()(X509* p) const { X509_free(p); } };
struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("TestCA: ") + what); }

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) fail("EC key generation failed");
    return key;
}

void setRandomSerial(X509* cert) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) fail("RAND_bytes failed");
    bytes[0] &= 0x7f; // positive
    BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
    if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert))) fail("serial");
    BN_free(bn);
}

void addName(X509_NAME* name, const char* field, const std::string& value) {
    if (!X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0))
        fail("name entry");
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) fail("extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

bool isIPAddress(const std::string& text) {
    unsigned char buf[16];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::string certPEM(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!PEM_write_bio_X509(bio.get(), cert)) fail("PEM write");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string keyPEM(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) fail("PEM write");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

constexpr long hour = 3600;
constexpr long day = 24 * hour;

} // namespace

struct TestCA::Keys {
    Key key;
    Cert cert;
};

TestCA::TestCA(std::string commonName) : keys_(std::make_unique<Keys>()) {
    keys_->key = newKey();
    keys_->cert.reset(X509_new());
    X509* cert = keys_->cert.get();
    X509_set_version(cert, 2);
    setRandomSerial(cert);
    X509_gmtime_adj(X509_getm_notBefore(cert), -hour);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * day);
    X509_NAME* name = X509_get_subject_name(cert);
    addName(name, "O", "Verdaquin Tests");
    addName(name, "CN", commonName);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, keys_->key.get());
    addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert, cert, NID_subject_key_identifier, "hash");
    if (!X509_sign(cert, keys_->key.get(), EVP_sha256())) fail("signing the root");
    caPEM_ = certPEM(cert);
}

TestCA::~TestCA() = default;

void TestCA::writeCA(const std::filesystem::path& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << caPEM_;
    if (!out.flush()) fail("cannot write the CA file");
}

void TestCA::addTrustTo(boost::asio::ssl::context& context) const {
    context.add_certificate_authority(boost::asio::buffer(caPEM_));
}

TestCertificate TestCA::issueServer(std::vector<std::string> names, ServerCertificateOptions options) const {
    if (names.empty()) fail("a server certificate needs at least one name");
    Key key = options.rsa1024 ? Key(EVP_RSA_gen(1024)) : newKey();
    if (!key) fail("key generation failed");
    Cert owned(X509_new());
    X509* cert = owned.get();
    X509_set_version(cert, 2);
    setRandomSerial(cert);
    long from = -hour, to = day;
    if (options.expired) from = -2 * day, to = -day;
    if (options.notYetValid) from = day, to = 2 * day;
    X509_gmtime_adj(X509_getm_notBefore(cert), from);
    X509_gmtime_adj(X509_getm_notAfter(cert), to);
    X509_NAME* subject = X509_get_subject_name(cert);
    addName(subject, "CN", names.front());
    X509_set_pubkey(cert, key.get());

    X509* issuer = options.selfSigned ? cert : keys_->cert.get();
    EVP_PKEY* signingKey = options.selfSigned ? key.get() : keys_->key.get();
    X509_set_issuer_name(cert, X509_get_subject_name(issuer));

    std::string san;
    for (const auto& n : names) {
        if (!san.empty()) san += ",";
        san += (isIPAddress(n) ? "IP:" : "DNS:") + n;
    }
    addExtension(cert, issuer, NID_subject_alt_name, san);
    addExtension(cert, issuer, NID_basic_constraints, options.caFlagged ? "critical,CA:TRUE" : "critical,CA:FALSE");
    std::string keyUsage = options.rsa1024 ? "critical,digitalSignature,keyEncipherment" : "critical,digitalSignature";
    if (options.caFlagged) keyUsage += ",keyCertSign";
    addExtension(cert, issuer, NID_key_usage, keyUsage);
    addExtension(cert, issuer, NID_ext_key_usage, options.clientAuthOnly ? "clientAuth" : "serverAuth");
    addExtension(cert, issuer, NID_subject_key_identifier, "hash");
    if (!options.selfSigned) addExtension(cert, issuer, NID_authority_key_identifier, "keyid:always");
    if (!X509_sign(cert, signingKey, options.sha1Signature ? EVP_sha1() : EVP_sha256()))
        fail("signing a server certificate");
    return {certPEM(cert), keyPEM(key.get())};
}

namespace {

// The context plus the ALPN list its selection callback reads, freed together.
struct ServerContextHolder {
    boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};
    std::vector<unsigned char> alpnWire;
};

int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
    auto* holder = static_cast<ServerContextHolder*>(arg);
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outlen, holder->alpnWire.data(),
                              static_cast<unsigned>(holder->alpnWire.size()), in, inlen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

} // namespace

std::shared_ptr<boost::asio::ssl::context> TestCA::contextFor(const TestCertificate& certificate,
                                                              std::vector<std::string> alpn, ServerTLSOptions tls) {
    auto holder = std::make_shared<ServerContextHolder>();
    auto& ctx = holder->context;
    SSL_CTX_set_security_level(ctx.native_handle(), 0);
    if (tls.maxVersion != 0) {
        SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_VERSION);
        SSL_CTX_set_max_proto_version(ctx.native_handle(), tls.maxVersion);
        SSL_CTX_set_cipher_list(ctx.native_handle(), "DEFAULT:@SECLEVEL=0");
    } else {
        ctx.set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                        boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1 |
                        boost::asio::ssl::context::no_tlsv1_1);
    }
    ctx.use_certificate_chain(boost::asio::buffer(certificate.certificatePEM));
    ctx.use_private_key(boost::asio::buffer(certificate.keyPEM), boost::asio::ssl::context::pem);
    if (!alpn.empty()) {
        for (const auto& p : alpn) {
            holder->alpnWire.push_back(static_cast<unsigned char>(p.size()));
            holder->alpnWire.insert(holder->alpnWire.end(), p.begin(), p.end());
        }
        SSL_CTX_set_alpn_select_cb(ctx.native_handle(), selectALPN, holder.get());
    }
    return std::shared_ptr<boost::asio::ssl::context>(holder, &holder->context);
}

std::shared_ptr<boost::asio::ssl::context> TestCA::serverContext(std::vector<std::string> names,
                                                                 ServerCertificateOptions options,
                                                                 std::vector<std::string> alpn,
                                                                 ServerTLSOptions tls) const {
    return contextFor(issueServer(std::move(names), options), std::move(alpn), tls);
}

} // namespace verdaquin::test
