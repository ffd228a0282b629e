#pragma once
// The local root certificate authority: a P-256 signing key and a self-signed, name-constrained
// root certificate kept as "ca-key.pem" and "ca-cert.pem" in the engine's state directory; the
// test whether a host lies inside the root's permitted DNS subtrees; widening the root when the
// rules outgrow it; and the per-host leaf certificates with the TLS server contexts that carry
// them. One per engine. Thread-safe: after construction one non-recursive lock guards all state,
// and the engine's event-loop threads and control-message handling call in from any thread.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "VerdaquinCore/CertificateAuthority/LeafCertificate.hpp"
#include "VerdaquinCore/Support/Clock.hpp"

namespace boost::asio::ssl {
class context;
}

namespace verdaquin {

class CertificateAuthority {
public:
    /// The files in the state directory: the root's key and the root certificate (PEM).
    static constexpr std::string_view keyFileName = "ca-key.pem";
    static constexpr std::string_view certificateFileName = "ca-cert.pem";

    /// Lifetime of a root certificate (730 days).
    static constexpr std::chrono::seconds rootValidity{63072000};
    /// Lifetime of a leaf certificate (7 days).
    static constexpr std::chrono::seconds leafValidity{604800};
    /// How many hosts' server contexts are cached unless setContextCacheLimit says otherwise.
    static constexpr std::size_t defaultContextCacheLimit = 4096;

    /// Opens the key and root stored in `stateDirectory` (created with mode 0700 when missing),
    /// keeping a stored root that matches the key, has more than 60 days to run and excludes all
    /// IP addresses; otherwise issues a new root permitting `permittedDNS` plus whatever the
    /// stored root permitted. Every root issued excludes all IPv4 and IPv6 addresses.
    /// Unreadable or garbage files are replaced, never fatal. Throws std::system_error when the
    /// directory or a file cannot be written, CertificateError when a key or root cannot be made.
    /// Every "now" this object uses comes from `clock`.
    CertificateAuthority(std::filesystem::path stateDirectory, const std::vector<std::string>& permittedDNS,
                         std::shared_ptr<const Clock> clock = Clock::system());
    ~CertificateAuthority();
    CertificateAuthority(const CertificateAuthority&) = delete;
    CertificateAuthority& operator=(const CertificateAuthority&) = delete;

    /// The current root as PEM ("CERTIFICATE"). Throws CertificateError if it cannot be encoded.
    std::string certificatePEM() const;
    /// Lower-case hex SHA-256 of the current root's DER (64 characters).
    std::string fingerprint() const;
    /// The DNS subtrees of the current root's name constraints, in the certificate's order.
    std::vector<std::string> permittedDNSSubtrees() const;

    /// Whether the root's name constraints allow a certificate for `host` (case-insensitive, one
    /// trailing "." ignored). Answers are cached (1024 hosts at most; the cache is emptied when full).
    bool permits(std::string_view host) const;
    /// The entries of `subtrees`, in order and with duplicates, that no permitted entry covers.
    std::vector<std::string> missing(const std::vector<std::string>& subtrees) const;
    /// Re-issues the root with the same key when some entry of `subtrees` is not covered (returns
    /// true; both caches are emptied and the user must trust the new root), else returns false
    /// and changes nothing. Throws, leaving everything as it was, when the root cannot be built
    /// or stored.
    bool ensurePermits(const std::vector<std::string>& subtrees);
    /// True once this object has issued a root, at construction or by widening.
    bool certificateChanged() const;

    /// A new leaf for the host text exactly as given, signed by the current root; the context
    /// cache is neither read nor changed. Signs outside the lock.
    LeafCertificate issueLeaf(std::string_view host) const;
    /// The TLS server context for `host` (lower-cased): chain leaf + root, ALPN "http/1.1" only
    /// (a client offering only other protocols is refused with the no_application_protocol alert).
    /// Cached per host, least recently used first out once the cache holds more hosts than its
    /// limit, and renewed once its leaf has one day or less to run. Issuance happens under the
    /// lock, so concurrent first calls for one host share a single leaf.
    std::shared_ptr<boost::asio::ssl::context> serverContext(std::string_view host);
    /// Bounds the server context cache to `hosts` (at least 1), evicting the least recently used
    /// entries beyond it at once. Each context holds a leaf key and certificate (about 20 KiB).
    void setContextCacheLimit(std::size_t hosts);

    const std::filesystem::path& stateDirectory() const { return stateDirectory_; }
    /// How many answers the permits cache holds now (diagnostics and tests).
    std::size_t cachedPermitAnswers() const;
    /// How many server contexts the cache holds now (diagnostics and tests).
    std::size_t cachedContexts() const;

private:
    struct State;

    const std::filesystem::path stateDirectory_;
    const std::filesystem::path keyPath_;
    const std::filesystem::path certificatePath_;
    const std::shared_ptr<const Clock> clock_;
    mutable std::mutex lock_;
    const std::unique_ptr<State> state_; // every member is guarded by lock_
};

} // namespace verdaquin
