#include "extension/RootCertificateInfo.hpp"

#include <memory>

#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "VerdaquinCore/CertificateAuthority/CAConstraints.hpp"
#include "VerdaquinCore/CertificateAuthority/CertificateFingerprint.hpp"
#include "VerdaquinCore/Support/Files.hpp"
#include "VerdaquinCore/Support/Text.hpp"

namespace verdaquin {

std::optional<RootCertificateInfo> RootCertificateInfo::fromPEM(std::string pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return std::nullopt;
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    if (!cert) return std::nullopt;

    RootCertificateInfo info;
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert.get(), &der);
    if (length <= 0) return std::nullopt;
    info.sha256Fingerprint = CertificateFingerprint::sha256Hex(std::string_view(reinterpret_cast<char*>(der),
                                                                                static_cast<std::size_t>(length)));
    OPENSSL_free(der);

    std::tm tm{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) return std::nullopt;
    info.notAfter = std::chrono::system_clock::from_time_t(timegm(&tm));

    std::unique_ptr<NAME_CONSTRAINTS, decltype(&NAME_CONSTRAINTS_free)> constraints(
        static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(cert.get(), NID_name_constraints, nullptr, nullptr)),
        NAME_CONSTRAINTS_free);
    if (constraints && constraints->permittedSubtrees) {
        for (int i = 0; i < sk_GENERAL_SUBTREE_num(constraints->permittedSubtrees); ++i) {
            const GENERAL_SUBTREE* subtree = sk_GENERAL_SUBTREE_value(constraints->permittedSubtrees, i);
            if (subtree->base->type != GEN_DNS) continue;
            const ASN1_IA5STRING* name = subtree->base->d.dNSName;
            info.permittedDNSSubtrees.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name)),
                                                   static_cast<std::size_t>(ASN1_STRING_length(name)));
        }
    }
    info.pem = std::move(pem);
    return info;
}

std::optional<RootCertificateInfo> RootCertificateInfo::fromFile(const std::filesystem::path& file) {
    auto text = readFile(file);
    if (!text) return std::nullopt;
    return fromPEM(std::move(*text));
}

std::optional<std::string> RootCertificateInfo::permittingEntry(std::string_view host) const {
    std::string name = asciiLowercase(host);
    if (name.ends_with('.')) name.pop_back();
    if (name.empty()) return std::nullopt;
    for (const auto& entry : permittedDNSSubtrees)
        if (CAConstraints::covers(entry, name)) return entry;
    return std::nullopt;
}

} // namespace verdaquin
