#include "VerdaquinCore/CertificateAuthority/CertificateAuthority.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <list>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_map>

#include <boost/asio/ssl/context.hpp>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "VerdaquinCore/CertificateAuthority/CAConstraints.hpp"
#include "VerdaquinCore/CertificateAuthority/CertificateError.hpp"
#include "VerdaquinCore/CertificateAuthority/CertificateFingerprint.hpp"
#include "VerdaquinCore/CertificateAuthority/PEMDocument.hpp"
#include "VerdaquinCore/Support/Files.hpp"
#include "VerdaquinCore/Support/Log.hpp"
#include "VerdaquinCore/Support/Random.hpp"

namespace verdaquin {

namespace {

using TimePoint = Clock::TimePoint;
using std::chrono::seconds;

constexpr seconds kBackdate{300};
constexpr seconds kRootKeepMargin{5184000};
constexpr seconds kContextRenewMargin{86400};
constexpr std::size_t kPermitsCacheLimit = 1024;
// An iPAddress constraint is the address followed by its mask; all zeros is the whole family.
constexpr std::size_t kAnyIPv4Length = 8;
constexpr std::size_t kAnyIPv6Length = 32;
constexpr std::string_view kOrganization = "Verdaquin";
constexpr std::string_view kRootCommonName = "Verdaquin Local CA";

// ---- OpenSSL ownership -------------------------------------------------------------------------

template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;
using OctetStringPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING_free>>;
using BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, Deleter<ASN1_BIT_STRING_free>>;
using BasicConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, Deleter<BASIC_CONSTRAINTS_free>>;
using NameConstraintsPtr = std::unique_ptr<NAME_CONSTRAINTS, Deleter<NAME_CONSTRAINTS_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using GeneralNamePtr = std::unique_ptr<GENERAL_NAME, Deleter<GENERAL_NAME_free>>;
using GeneralSubtreePtr = std::unique_ptr<GENERAL_SUBTREE, Deleter<GENERAL_SUBTREE_free>>;
using KeyUsagePtr = std::unique_ptr<EXTENDED_KEY_USAGE, Deleter<EXTENDED_KEY_USAGE_free>>;
using AuthorityKeyIdPtr = std::unique_ptr<AUTHORITY_KEYID, Deleter<AUTHORITY_KEYID_free>>;
using PKCS8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;

X509Ptr shared(X509* x) {
    X509_up_ref(x);
    return X509Ptr(x);
}

PKeyPtr shared(EVP_PKEY* k) {
    EVP_PKEY_up_ref(k);
    return PKeyPtr(k);
}

[[noreturn]] void fail(const char* what) {
    std::string message = what;
    if (const unsigned long code = ERR_get_error(); code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        message.append(": ").append(buf);
    }
    ERR_clear_error();
    throw CertificateError(message);
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

// ---- Encoding and decoding ---------------------------------------------------------------------

std::string derOf(X509* cert) {
    const int length = i2d_X509(cert, nullptr);
    if (length <= 0) fail("cannot encode certificate");
    std::string der(static_cast<std::size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509(cert, &out) != length) fail("cannot encode certificate");
    return der;
}

std::string pkcs8Of(EVP_PKEY* key) {
    PKCS8Ptr info(EVP_PKEY2PKCS8(key));
    check(info != nullptr, "cannot encode private key");
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
    if (length <= 0) fail("cannot encode private key");
    std::string der(static_cast<std::size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out) != length) fail("cannot encode private key");
    return der;
}

bool isP256(EVP_PKEY* key) {
    if (EVP_PKEY_is_a(key, "EC") != 1) return false;
    char group[64];
    std::size_t length = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1) return false;
    return std::string_view(group, length) == "prime256v1" || std::string_view(group, length) == "P-256";
}

// A stored key is accepted as PKCS#8 ("PRIVATE KEY") or SEC 1 ("EC PRIVATE KEY"), on P-256 only,
// since every certificate is signed with ecdsa-with-SHA256. Anything else reads as no key.
PKeyPtr loadKey(const std::filesystem::path& path) {
    const auto text = readFile(path);
    if (!text) return nullptr;
    const auto document = PEMDocument::parse(*text);
    if (!document || (document->label != "PRIVATE KEY" && document->label != "EC PRIVATE KEY")) return nullptr;
    const auto* in = reinterpret_cast<const unsigned char*>(document->der.data());
    PKeyPtr key(d2i_AutoPrivateKey(nullptr, &in, static_cast<long>(document->der.size())));
    ERR_clear_error();
    if (!key || !isP256(key.get())) return nullptr;
    return key;
}

X509Ptr decodeCertificate(std::string_view der) {
    const auto* in = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
    ERR_clear_error();
    return cert;
}

X509Ptr loadCertificate(const std::filesystem::path& path) {
    const auto text = readFile(path);
    if (!text) return nullptr;
    const auto document = PEMDocument::parse(*text);
    if (!document || document->label != "CERTIFICATE") return nullptr;
    return decodeCertificate(document->der);
}

std::optional<TimePoint> timeOf(const ASN1_TIME* time) {
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

NameConstraintsPtr nameConstraintsOf(X509* cert) {
    NameConstraintsPtr constraints(
        static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_name_constraints, nullptr, nullptr)));
    ERR_clear_error();
    return constraints;
}

std::vector<std::string> permittedNamesOf(X509* cert) {
    std::vector<std::string> names;
    const NameConstraintsPtr constraints = nameConstraintsOf(cert);
    if (!constraints || constraints->permittedSubtrees == nullptr) return names;
    for (int i = 0; i < sk_GENERAL_SUBTREE_num(constraints->permittedSubtrees); ++i) {
        const GENERAL_SUBTREE* subtree = sk_GENERAL_SUBTREE_value(constraints->permittedSubtrees, i);
        if (subtree->base == nullptr || subtree->base->type != GEN_DNS) continue;
        const ASN1_IA5STRING* dns = subtree->base->d.dNSName;
        names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                           static_cast<std::size_t>(ASN1_STRING_length(dns)));
    }
    return names;
}

// Whether the root's excluded subtrees hold both all-zero iPAddress entries (IPv4 and IPv6
// address with mask), as every root issued here does. Roots issued before that lack them.
bool excludesAllAddresses(X509* cert) {
    const NameConstraintsPtr constraints = nameConstraintsOf(cert);
    if (!constraints || constraints->excludedSubtrees == nullptr) return false;
    bool v4 = false;
    bool v6 = false;
    for (int i = 0; i < sk_GENERAL_SUBTREE_num(constraints->excludedSubtrees); ++i) {
        const GENERAL_SUBTREE* subtree = sk_GENERAL_SUBTREE_value(constraints->excludedSubtrees, i);
        if (subtree->base == nullptr || subtree->base->type != GEN_IPADD) continue;
        const ASN1_OCTET_STRING* address = subtree->base->d.iPAddress;
        const unsigned char* bytes = ASN1_STRING_get0_data(address);
        const auto length = static_cast<std::size_t>(ASN1_STRING_length(address));
        if (!std::all_of(bytes, bytes + length, [](unsigned char b) { return b == 0; })) continue;
        v4 = v4 || length == kAnyIPv4Length;
        v6 = v6 || length == kAnyIPv6Length;
    }
    return v4 && v6;
}

// The root's key identifier as its leaves' authority key identifier must carry it: the root's own
// subject key identifier, or (for a root without one) the SHA-1 of its public key bits.
std::string keyIdentifierOf(X509* root) {
    if (const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(root)) {
        return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(id)),
                           static_cast<std::size_t>(ASN1_STRING_length(id)));
    }
    ERR_clear_error();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    check(X509_pubkey_digest(root, EVP_sha1(), digest, &length) == 1, "cannot hash root public key");
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// ---- Building certificates ---------------------------------------------------------------------

PKeyPtr generateP256() {
    PKeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "cannot generate P-256 key");
    return key;
}

// Leaf keys are made as classic EC_KEY objects on a shared curve. With OpenSSL 3.0 a provider
// key reaches a certificate only through the generic encoder and decoder (X509_set_pubkey, or
// decoding the signed certificate), which costs several times the key generation and the
// signature together; a classic key encodes its public key directly and stays attached to the
// certificate. The TLS library moves it into its provider once, on first use.
PKeyPtr generateLeafKey() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    static const EC_GROUP* const curve = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    check(curve != nullptr, "cannot load P-256");
    EC_KEY* ec = EC_KEY_new();
    if (ec == nullptr || EC_KEY_set_group(ec, curve) != 1 || EC_KEY_generate_key(ec) != 1) {
        EC_KEY_free(ec);
        fail("cannot generate P-256 key");
    }
    PKeyPtr key(EVP_PKEY_new());
    if (!key || EVP_PKEY_assign_EC_KEY(key.get(), ec) != 1) {
        EC_KEY_free(ec);
        fail("cannot generate P-256 key");
    }
#pragma GCC diagnostic pop
    return key;
}

void setSerialNumber(X509* cert) {
    // BN_bin2bn drops leading zero bytes; BN_to_ASN1_INTEGER then gives a positive, minimal INTEGER.
    const std::string bytes = randomBytes(20);
    BignumPtr number(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
    check(number != nullptr, "cannot draw serial number");
    IntegerPtr serial(BN_to_ASN1_INTEGER(number.get(), nullptr));
    check(serial != nullptr && X509_set_serialNumber(cert, serial.get()) == 1, "cannot set serial number");
}

/// Sets the validity from `now` minus the backdate to `now` plus `lifetime`, each end rounded to
/// the nearest second; ASN1_TIME_set picks UTCTime for 1950-2049 and GeneralizedTime otherwise.
TimePoint setValidity(X509* cert, TimePoint now, seconds lifetime) {
    const auto notBefore = std::chrono::round<seconds>(now - kBackdate);
    const auto notAfter = std::chrono::round<seconds>(now + lifetime);
    check(ASN1_TIME_set(X509_getm_notBefore(cert), std::chrono::system_clock::to_time_t(notBefore)) != nullptr &&
              ASN1_TIME_set(X509_getm_notAfter(cert), std::chrono::system_clock::to_time_t(notAfter)) != nullptr,
          "cannot set validity");
    return notAfter;
}

void setSubject(X509* cert, std::string_view commonName) {
    X509_NAME* name = X509_get_subject_name(cert);
    // UTF8String spelled out: the library's own choice for these values would be PrintableString.
    const auto add = [&](int nid, std::string_view value) {
        check(X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(value.data()),
                                         static_cast<int>(value.size()), -1, 0) == 1,
              "cannot build subject name");
    };
    add(NID_commonName, commonName);
    add(NID_organizationName, kOrganization);
}

void addExtension(X509* cert, int nid, void* value, bool critical) {
    check(X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_APPEND) == 1, "cannot add extension");
}

void addBasicConstraints(X509* cert, bool ca) {
    BasicConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
    check(constraints != nullptr, "cannot build basic constraints");
    if (ca) {
        constraints->ca = 0xFF;
        constraints->pathlen = ASN1_INTEGER_new();
        check(constraints->pathlen != nullptr && ASN1_INTEGER_set(constraints->pathlen, 0) == 1, "cannot build basic constraints");
    }
    // cA FALSE is the DEFAULT and therefore absent: the leaf's value is an empty sequence.
    addExtension(cert, NID_basic_constraints, constraints.get(), true);
}

void addKeyUsage(X509* cert, std::initializer_list<int> bits, bool critical) {
    BitStringPtr usage(ASN1_BIT_STRING_new());
    check(usage != nullptr, "cannot build key usage");
    for (int bit : bits) check(ASN1_BIT_STRING_set_bit(usage.get(), bit, 1) == 1, "cannot build key usage");
    addExtension(cert, NID_key_usage, usage.get(), critical);
}

// Appends one subtree whose base is `name` (taken over) to `*subtrees`, creating the stack.
void pushSubtree(STACK_OF(GENERAL_SUBTREE)** subtrees, GeneralNamePtr name) {
    check(name != nullptr, "cannot build name constraints");
    if (*subtrees == nullptr) *subtrees = sk_GENERAL_SUBTREE_new_null();
    GeneralSubtreePtr subtree(GENERAL_SUBTREE_new());
    check(*subtrees != nullptr && subtree != nullptr, "cannot build name constraints");
    GENERAL_NAME_free(subtree->base);
    subtree->base = name.release();
    check(sk_GENERAL_SUBTREE_push(*subtrees, subtree.get()) > 0, "cannot build name constraints");
    subtree.release();
}

GeneralNamePtr dnsNameOf(std::string_view entry) {
    GeneralNamePtr name(GENERAL_NAME_new());
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    if (name == nullptr || dns == nullptr) {
        ASN1_IA5STRING_free(dns);
        fail("cannot build name constraints");
    }
    GENERAL_NAME_set0_value(name.get(), GEN_DNS, dns);
    check(ASN1_STRING_set(dns, entry.data(), static_cast<int>(entry.size())) == 1, "cannot build name constraints");
    return name;
}

GeneralNamePtr anyAddressOf(std::size_t length) {
    static constexpr unsigned char kZeros[kAnyIPv6Length] = {};
    GeneralNamePtr name(GENERAL_NAME_new());
    OctetStringPtr address(ASN1_OCTET_STRING_new());
    check(name != nullptr && address != nullptr && ASN1_OCTET_STRING_set(address.get(), kZeros, static_cast<int>(length)) == 1,
          "cannot build name constraints");
    GENERAL_NAME_set0_value(name.get(), GEN_IPADD, address.release());
    return name;
}

// Besides the permitted DNS subtrees, every IPv4 and IPv6 address is excluded. A constraint only
// limits the name forms it lists, so without the exclusions the root (or a leaked copy of its
// key) could still vouch for any server reached by address.
void addNameConstraints(X509* cert, const std::vector<std::string>& permitted) {
    NameConstraintsPtr constraints(NAME_CONSTRAINTS_new());
    check(constraints != nullptr, "cannot build name constraints");
    // An empty list leaves permittedSubtrees absent rather than encoding an empty [0].
    for (const auto& entry : permitted) pushSubtree(&constraints->permittedSubtrees, dnsNameOf(entry));
    pushSubtree(&constraints->excludedSubtrees, anyAddressOf(kAnyIPv4Length));
    pushSubtree(&constraints->excludedSubtrees, anyAddressOf(kAnyIPv6Length));
    addExtension(cert, NID_name_constraints, constraints.get(), true);
}

void addSubjectKeyIdentifier(X509* cert) {
    // RFC 5280 method 1: SHA-1 over the subjectPublicKey bit string.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    check(X509_pubkey_digest(cert, EVP_sha1(), digest, &length) == 1, "cannot hash public key");
    OctetStringPtr id(ASN1_OCTET_STRING_new());
    check(id != nullptr && ASN1_OCTET_STRING_set(id.get(), digest, static_cast<int>(length)) == 1, "cannot build key identifier");
    addExtension(cert, NID_subject_key_identifier, id.get(), false);
}

void addAuthorityKeyIdentifier(X509* cert, std::string_view rootKeyId) {
    AuthorityKeyIdPtr authority(AUTHORITY_KEYID_new());
    check(authority != nullptr, "cannot build authority key identifier");
    authority->keyid = ASN1_OCTET_STRING_new();
    check(authority->keyid != nullptr &&
              ASN1_OCTET_STRING_set(authority->keyid, reinterpret_cast<const unsigned char*>(rootKeyId.data()),
                                    static_cast<int>(rootKeyId.size())) == 1,
          "cannot build authority key identifier");
    addExtension(cert, NID_authority_key_identifier, authority.get(), false);
}

void addServerAuthUsage(X509* cert) {
    KeyUsagePtr usage(sk_ASN1_OBJECT_new_null());
    check(usage != nullptr && sk_ASN1_OBJECT_push(usage.get(), OBJ_nid2obj(NID_server_auth)) > 0, "cannot build extended key usage");
    addExtension(cert, NID_ext_key_usage, usage.get(), false);
}

void addSubjectAltName(X509* cert, std::string_view host) {
    GeneralNamesPtr names(GENERAL_NAMES_new());
    GeneralNamePtr name(GENERAL_NAME_new());
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    check(names != nullptr && name != nullptr && dns != nullptr, "cannot build subject alternative name");
    GENERAL_NAME_set0_value(name.get(), GEN_DNS, dns);
    check(ASN1_STRING_set(dns, host.data(), static_cast<int>(host.size())) == 1 && sk_GENERAL_NAME_push(names.get(), name.get()) > 0,
          "cannot build subject alternative name");
    name.release();
    addExtension(cert, NID_subject_alt_name, names.get(), false);
}

void sign(X509* cert, EVP_PKEY* key) { check(X509_sign(cert, key, EVP_sha256()) > 0, "cannot sign certificate"); }

X509Ptr buildRoot(EVP_PKEY* key, const std::vector<std::string>& permitted, TimePoint now) {
    X509Ptr root(X509_new());
    check(root != nullptr && X509_set_version(root.get(), X509_VERSION_3) == 1, "cannot create certificate");
    setSerialNumber(root.get());
    setValidity(root.get(), now, CertificateAuthority::rootValidity);
    setSubject(root.get(), kRootCommonName);
    check(X509_set_issuer_name(root.get(), X509_get_subject_name(root.get())) == 1, "cannot set issuer");
    check(X509_set_pubkey(root.get(), key) == 1, "cannot set public key");
    addBasicConstraints(root.get(), true);
    addKeyUsage(root.get(), {5 /* keyCertSign */, 6 /* cRLSign */}, true);
    addNameConstraints(root.get(), permitted);
    addSubjectKeyIdentifier(root.get());
    sign(root.get(), key);
    return root;
}

struct Leaf {
    X509Ptr certificate;
    PKeyPtr key;
    TimePoint notAfter;
};

Leaf buildLeaf(std::string_view host, X509* root, EVP_PKEY* rootKey, std::string_view rootKeyId, TimePoint now) {
    Leaf leaf{X509Ptr(X509_new()), generateLeafKey(), {}};
    X509* cert = leaf.certificate.get();
    check(cert != nullptr && X509_set_version(cert, X509_VERSION_3) == 1, "cannot create certificate");
    setSerialNumber(cert);
    check(X509_set_issuer_name(cert, X509_get_subject_name(root)) == 1, "cannot set issuer");
    leaf.notAfter = setValidity(cert, now, CertificateAuthority::leafValidity);
    setSubject(cert, host);
    check(X509_set_pubkey(cert, leaf.key.get()) == 1, "cannot set public key");
    addBasicConstraints(cert, false);
    // An EC key cannot encipher keys (RFC 5480 allows no keyEncipherment with it): signing only.
    addKeyUsage(cert, {0 /* digitalSignature */}, false);
    addServerAuthUsage(cert);
    addSubjectAltName(cert, host);
    addAuthorityKeyIdentifier(cert, rootKeyId);
    sign(cert, rootKey);
    return leaf;
}

// ---- TLS server contexts -----------------------------------------------------------------------

// Agrees on http/1.1 or refuses the handshake: interception speaks HTTP/1.1 only. The front door
// reads the client hello first and splices a client that offers protocols but not http/1.1 to
// its origin, so only a hello it could not read gets here without http/1.1; that one gets the
// no_application_protocol alert (RFC 7301, 3.2) rather than a connection without ALPN, on which a
// client that insists on h2 would fail later and less clearly. Clients that offer no ALPN at all
// never reach this callback.
int selectHTTP11(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in, unsigned int inLength,
                 void*) {
    static constexpr unsigned char kProtocol[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned int pos = 0;
    while (pos < inLength) {
        const unsigned int length = in[pos];
        if (length == 0 || pos + 1 + length > inLength) break;
        if (length == sizeof kProtocol && std::memcmp(in + pos + 1, kProtocol, sizeof kProtocol) == 0) {
            *out = in + pos + 1;
            *outLength = static_cast<unsigned char>(length);
            return SSL_TLSEXT_ERR_OK;
        }
        pos += 1 + length;
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// The leaf, its key and the root go to the TLS library as the objects already in hand; a PEM
// round trip would only cost time.
std::shared_ptr<boost::asio::ssl::context> buildServerContext(const Leaf& leaf, X509* root) {
    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    SSL_CTX* handle = context->native_handle();
    check(SSL_CTX_use_certificate(handle, leaf.certificate.get()) == 1, "cannot use leaf certificate");
    check(SSL_CTX_use_PrivateKey(handle, leaf.key.get()) == 1, "cannot use leaf key");
    check(SSL_CTX_add1_chain_cert(handle, root) == 1, "cannot add root to chain");
    SSL_CTX_set_alpn_select_cb(handle, selectHTTP11, nullptr);
    // The clients are current HTTP libraries: TLS 1.2 and 1.3 only, and on TLS 1.2 only
    // forward-secret AEAD suites (the leaves carry P-256 keys, so the ECDSA ones), picked in our
    // order, strongest first, so a client listing a weaker one first still gets the strongest
    // both support. No renegotiation (a client-initiated one is a way
    // to load the server and to splice data across handshakes) and no compression.
    check(SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION) == 1, "cannot set the TLS versions");
    check(SSL_CTX_set_cipher_list(handle,
                                  "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
                                  "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
                                  "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256") == 1,
          "cannot set the TLS 1.2 cipher suites");
    SSL_CTX_set_options(handle, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    return context;
}

// ---- Files -------------------------------------------------------------------------------------

// The key goes to a temporary file created 0600 (O_EXCL: never an existing file that someone
// else may hold open) and is renamed into place, so it is never readable by others, not even
// while it is being written, whatever the umask or the mode of a key file it replaces.
void writeKey(const std::filesystem::path& path, std::string_view pem) { writeFileAtomically(path, pem, 0600); }

void writeCertificate(const std::filesystem::path& path, X509* cert) {
    writeFileAtomically(path, PEMDocument{"CERTIFICATE", derOf(cert)}.text());
}

// ---- Host keys ---------------------------------------------------------------------------------

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <typename Value>
using HostMap = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;

/// An ASCII lower-cased copy of a host that stays on the stack for ordinary host lengths, so a
/// cache hit allocates nothing.
class LowercaseHost {
public:
    explicit LowercaseHost(std::string_view host) {
        char* out = small_;
        if (host.size() > sizeof small_) {
            large_.resize(host.size());
            out = large_.data();
        }
        for (std::size_t i = 0; i < host.size(); ++i) {
            const char c = host[i];
            out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
        }
        view_ = std::string_view(out, host.size());
    }
    LowercaseHost(const LowercaseHost&) = delete;
    LowercaseHost& operator=(const LowercaseHost&) = delete;
    std::string_view view() const { return view_; }
    void dropTrailingDot() {
        if (view_.ends_with('.')) view_.remove_suffix(1);
    }

private:
    char small_[256];
    std::string large_;
    std::string_view view_;
};

bool anyCovers(const std::vector<std::string>& permitted, std::string_view name) {
    return std::any_of(permitted.begin(), permitted.end(),
                       [&](const std::string& entry) { return CAConstraints::covers(entry, name); });
}

std::vector<std::string> sortedUnion(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    std::sort(first.begin(), first.end());
    first.erase(std::unique(first.begin(), first.end()), first.end());
    return first;
}

} // namespace

// ---- State ---------------------------------------------------------------------------------------

struct CertificateAuthority::State {
    struct CachedContext {
        std::string host;
        std::shared_ptr<boost::asio::ssl::context> ctx;
        TimePoint expires;
    };
    using ContextList = std::list<CachedContext>;

    PKeyPtr privateKey;
    X509Ptr certificate;
    std::string rootKeyId;
    // Server contexts by recency of use, most recent first. The index keys view the hosts held by
    // the list's nodes, which never move.
    ContextList contexts;
    std::unordered_map<std::string_view, ContextList::iterator> contextIndex;
    std::size_t contextLimit = CertificateAuthority::defaultContextCacheLimit;
    std::vector<std::string> permitted;
    HostMap<bool> hostPermits;
    bool certificateChanged = false;

    void install(X509Ptr root) {
        rootKeyId = keyIdentifierOf(root.get());
        permitted = permittedNamesOf(root.get());
        certificate = std::move(root);
    }

    void clearContexts() {
        contextIndex.clear();
        contexts.clear();
    }

    void evictContextsBeyondLimit() {
        while (contexts.size() > contextLimit) {
            contextIndex.erase(contexts.back().host);
            contexts.pop_back();
        }
    }
};

CertificateAuthority::CertificateAuthority(std::filesystem::path stateDirectory, const std::vector<std::string>& permittedDNS,
                                           std::shared_ptr<const Clock> clock)
    : stateDirectory_(std::move(stateDirectory)),
      keyPath_(stateDirectory_ / keyFileName),
      certificatePath_(stateDirectory_ / certificateFileName),
      clock_(clock ? std::move(clock) : Clock::system()),
      state_(std::make_unique<State>()) {
    createDirectories(stateDirectory_, 0700);

    PKeyPtr key = loadKey(keyPath_);
    if (!key) {
        key = generateP256();
        writeKey(keyPath_, PEMDocument{"PRIVATE KEY", pkcs8Of(key.get())}.text());
    }

    const TimePoint now = clock_->now();
    X509Ptr stored = loadCertificate(certificatePath_);
    bool keep = false;
    if (stored) {
        EVP_PKEY* storedKey = X509_get0_pubkey(stored.get());
        const auto notAfter = timeOf(X509_get0_notAfter(stored.get()));
        keep = storedKey != nullptr && EVP_PKEY_eq(storedKey, key.get()) == 1 && notAfter && *notAfter - now > kRootKeepMargin;
        ERR_clear_error();
    }

    // A root that would otherwise be kept but predates the address exclusions is re-issued once,
    // like any other replacement; the one it is replaced with carries them, so this never repeats.
    const bool lacksExclusions = keep && !excludesAllAddresses(stored.get());

    if (keep && !lacksExclusions) {
        state_->install(std::move(stored));
    } else {
        // A replacement never permits fewer names than the root it replaces.
        auto permitted = sortedUnion(permittedDNS, stored ? permittedNamesOf(stored.get()) : std::vector<std::string>{});
        X509Ptr root = buildRoot(key.get(), permitted, now);
        state_->certificateChanged = true;
        writeCertificate(certificatePath_, root.get());
        state_->install(std::move(root));
        log::ca().info("issued new root certificate");
        if (lacksExclusions) log::ca().info("re-issued root certificate: it did not exclude IP addresses");
    }
    state_->privateKey = std::move(key);
}

CertificateAuthority::~CertificateAuthority() = default;

std::string CertificateAuthority::certificatePEM() const {
    X509Ptr root;
    {
        std::lock_guard guard(lock_);
        root = shared(state_->certificate.get());
    }
    return PEMDocument{"CERTIFICATE", derOf(root.get())}.text();
}

std::string CertificateAuthority::fingerprint() const {
    std::lock_guard guard(lock_);
    return CertificateFingerprint::sha256Hex(derOf(state_->certificate.get()));
}

std::vector<std::string> CertificateAuthority::permittedDNSSubtrees() const {
    std::lock_guard guard(lock_);
    return state_->permitted;
}

bool CertificateAuthority::permits(std::string_view host) const {
    LowercaseHost name(host);
    name.dropTrailingDot();
    if (name.view().empty()) return false;

    std::lock_guard guard(lock_);
    auto& cache = state_->hostPermits;
    if (const auto it = cache.find(name.view()); it != cache.end()) return it->second;
    const bool answer = anyCovers(state_->permitted, name.view());
    // Emptied in one step rather than evicting single entries: the bound only guards against a
    // flood of distinct names, and ordinary use stays far below it.
    if (cache.size() >= kPermitsCacheLimit) cache.clear();
    cache.emplace(std::string(name.view()), answer);
    return answer;
}

std::vector<std::string> CertificateAuthority::missing(const std::vector<std::string>& subtrees) const {
    std::lock_guard guard(lock_);
    std::vector<std::string> result;
    for (const auto& entry : subtrees) {
        if (!anyCovers(state_->permitted, entry)) result.push_back(entry);
    }
    return result;
}

bool CertificateAuthority::ensurePermits(const std::vector<std::string>& subtrees) {
    std::lock_guard guard(lock_);
    std::vector<std::string> uncovered;
    for (const auto& entry : subtrees) {
        if (!anyCovers(state_->permitted, entry)) uncovered.push_back(entry);
    }
    if (uncovered.empty()) return false;

    const auto permitted = sortedUnion(std::move(uncovered), state_->permitted);
    X509Ptr root = buildRoot(state_->privateKey.get(), permitted, clock_->now());
    writeCertificate(certificatePath_, root.get());
    // Nothing has changed until here; from here on nothing can fail.
    state_->install(std::move(root));
    state_->hostPermits.clear();
    state_->clearContexts();
    state_->certificateChanged = true;
    log::ca().info("re-issued root certificate on request; re-trust required");
    return true;
}

bool CertificateAuthority::certificateChanged() const {
    std::lock_guard guard(lock_);
    return state_->certificateChanged;
}

LeafCertificate CertificateAuthority::issueLeaf(std::string_view host) const {
    X509Ptr root;
    PKeyPtr rootKey;
    std::string rootKeyId;
    {
        std::lock_guard guard(lock_);
        root = shared(state_->certificate.get());
        rootKey = shared(state_->privateKey.get());
        rootKeyId = state_->rootKeyId;
    }
    const Leaf leaf = buildLeaf(host, root.get(), rootKey.get(), rootKeyId, clock_->now());
    return LeafCertificate{derOf(leaf.certificate.get()), pkcs8Of(leaf.key.get())};
}

std::shared_ptr<boost::asio::ssl::context> CertificateAuthority::serverContext(std::string_view host) {
    const LowercaseHost name(host);
    std::lock_guard guard(lock_);
    const TimePoint now = clock_->now();
    auto& contexts = state_->contexts;
    auto& index = state_->contextIndex;
    const auto found = index.find(name.view());
    if (found != index.end()) {
        const auto entry = found->second;
        contexts.splice(contexts.begin(), contexts, entry);
        if (entry->expires - now > kContextRenewMargin) return entry->ctx;
    }

    const Leaf leaf = buildLeaf(name.view(), state_->certificate.get(), state_->privateKey.get(), state_->rootKeyId, now);
    auto context = buildServerContext(leaf, state_->certificate.get());
    if (found != index.end()) {
        found->second->ctx = context;
        found->second->expires = leaf.notAfter;
        return context;
    }
    contexts.push_front(State::CachedContext{std::string(name.view()), context, leaf.notAfter});
    index.emplace(contexts.front().host, contexts.begin());
    state_->evictContextsBeyondLimit();
    return context;
}

void CertificateAuthority::setContextCacheLimit(std::size_t hosts) {
    std::lock_guard guard(lock_);
    state_->contextLimit = std::max<std::size_t>(hosts, 1);
    state_->evictContextsBeyondLimit();
}

std::size_t CertificateAuthority::cachedContexts() const {
    std::lock_guard guard(lock_);
    return state_->contexts.size();
}

std::size_t CertificateAuthority::cachedPermitAnswers() const {
    std::lock_guard guard(lock_);
    return state_->hostPermits.size();
}

} // namespace verdaquin
