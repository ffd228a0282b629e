#pragma once
// TestCA: a throw-away root certificate authority made at test time, and server certificates
// signed by it, for TLS tests that reach local servers under made-up host names.
//
//   verdaquin::test::TestCA ca;
//   ca.writeCA(dir / "ca.pem");                                   // -> extraCAFiles, --cacert
//   auto tls = ca.serverContext({"api.example.test"});           // for TestHTTPServer
//   auto expired = ca.serverContext({"api.example.test"}, {.expired = true});
//   auto pair = ca.issueServer({"api.example.test", "127.0.0.1"}); // PEM cert + key
//   auto ctx = verdaquin::test::TestCA::contextFor(pair, {"http/1.1"});
//
// Keys are P-256. Names that parse as IPv4/IPv6 addresses become IP subject alternative names.
// Immutable after construction; safe to use from any thread.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

namespace verdaquin::test {

/// A certificate and its private key, both PEM.
struct TestCertificate {
    std::string certificatePEM;
    std::string keyPEM;
};

struct ServerCertificateOptions {
    /// Validity ended yesterday.
    bool expired = false;
    /// Validity starts tomorrow.
    bool notYetValid = false;
    /// Signed by its own key rather than by this CA (an untrusted certificate).
    bool selfSigned = false;
    /// basicConstraints CA:TRUE (and keyCertSign): a CA certificate served as a leaf.
    bool caFlagged = false;
    /// Extended key usage clientAuth only: not for servers.
    bool clientAuthOnly = false;
    /// Signed with SHA-1 instead of SHA-256.
    bool sha1Signature = false;
    /// An RSA key of 1024 bits instead of P-256.
    bool rsa1024 = false;
};

struct ServerTLSOptions {
    /// Highest protocol version the server speaks (e.g. TLS1_1_VERSION); 0 for no limit.
    int maxVersion = 0;
};

class TestCA {
public:
    /// A fresh root (new key, random serial), valid from an hour ago for a week.
    explicit TestCA(std::string commonName = "Verdaquin Test Root");
    ~TestCA();
    TestCA(const TestCA&) = delete;
    TestCA& operator=(const TestCA&) = delete;

    /// The root certificate, PEM.
    const std::string& caPEM() const { return caPEM_; }
    /// Writes the root certificate (PEM) to `path`.
    void writeCA(const std::filesystem::path& path) const;
    /// Adds the root to the trusted roots of a client context.
    void addTrustTo(boost::asio::ssl::context& context) const;

    /// A server (leaf) certificate for `names` (DNS names or IP addresses; the first is also
    /// the common name). For a certificate of another host, simply pass other names.
    TestCertificate issueServer(std::vector<std::string> names,
                                ServerCertificateOptions options = {}) const;

    /// A TLS server context serving `certificate`; `alpn` lists the protocols it accepts in
    /// its order of preference (empty: no ALPN answer at all, which clients take as HTTP/1.1).
    /// Test servers run at OpenSSL security level 0, so weak certificates and old protocols can
    /// be served: refusing them is the client's job under test.
    static std::shared_ptr<boost::asio::ssl::context> contextFor(const TestCertificate& certificate,
                                                                 std::vector<std::string> alpn = {},
                                                                 ServerTLSOptions tls = {});
    /// Shorthand: a server context with a fresh certificate for `names` (issueServer + contextFor).
    std::shared_ptr<boost::asio::ssl::context> serverContext(std::vector<std::string> names,
                                                             ServerCertificateOptions options = {},
                                                             std::vector<std::string> alpn = {},
                                                             ServerTLSOptions tls = {}) const;

private:
    struct Keys;
    std::unique_ptr<Keys> keys_;
    std::string caPEM_;
};

} // namespace verdaquin::test
