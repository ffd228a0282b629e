#pragma once
// Helpers for the certificate authority tests: running the real openssl/python tools, reading
// their output, and decoding the certificates under test with OpenSSL.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include <openssl/x509.h>

#include "VerdaquinCore/CertificateAuthority/PEMDocument.hpp"

namespace verdaquin::test {

struct CommandResult {
    int exitCode = -1;
    std::string output; // standard output and standard error together
};

inline CommandResult runCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
    const int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline void writeText(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline unsigned permissionsOf(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 07777;
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Handle = std::unique_ptr<X509, X509Free>;

inline X509Handle certificateFromDER(std::string_view der) {
    const auto* in = reinterpret_cast<const unsigned char*>(der.data());
    return X509Handle(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
}

inline X509Handle certificateFromPEM(std::string_view pem) {
    const auto document = PEMDocument::parse(pem);
    if (!document || document->label != "CERTIFICATE") return nullptr;
    return certificateFromDER(document->der);
}

inline std::string derOf(X509* cert) {
    unsigned char* out = nullptr;
    const int length = i2d_X509(cert, &out);
    std::string der(reinterpret_cast<const char*>(out), length > 0 ? static_cast<std::size_t>(length) : 0);
    OPENSSL_free(out);
    return der;
}

/// The public key of a certificate as SubjectPublicKeyInfo DER, to compare keys.
inline std::string publicKeyOf(X509* cert) {
    unsigned char* out = nullptr;
    const int length = i2d_PUBKEY(X509_get0_pubkey(cert), &out);
    std::string der(reinterpret_cast<const char*>(out), length > 0 ? static_cast<std::size_t>(length) : 0);
    OPENSSL_free(out);
    return der;
}

inline std::string serialHexOf(X509* cert) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    std::string hex;
    static constexpr char digits[] = "0123456789abcdef";
    for (int i = 0; i < serial->length; ++i) {
        hex.push_back(digits[serial->data[i] >> 4]);
        hex.push_back(digits[serial->data[i] & 15]);
    }
    return hex;
}

/// One line of `openssl asn1parse`: the primitive's type ("UTF8STRING", "OBJECT", ...) and its
/// printed value (text after the colon, trailing blanks removed).
struct ASN1Line {
    int depth = 0;
    int length = 0;
    std::string type;
    std::string value;
};

inline std::vector<ASN1Line> asn1parse(const std::filesystem::path& pemFile) {
    std::vector<ASN1Line> lines;
    std::istringstream in(runCommand("openssl asn1parse -in '" + pemFile.string() + "'").output);
    std::string line;
    while (std::getline(in, line)) {
        // "   58:d=5  hl=2 l=  18 prim: UTF8STRING        :Verdaquin Local CA"
        const auto d = line.find("d=");
        const auto l = line.find(" l=");
        const auto kind = line.find(": ", l == std::string::npos ? 0 : l);
        if (d == std::string::npos || l == std::string::npos || kind == std::string::npos) continue;
        ASN1Line parsed;
        parsed.depth = std::stoi(line.substr(d + 2));
        parsed.length = std::stoi(line.substr(l + 3));
        std::string rest = line.substr(kind + 2);
        const auto colon = rest.find(':');
        parsed.type = rest.substr(0, colon);
        // "OCTET STRING      [HEX DUMP]:3000": the value is the hex after the marker.
        if (const auto dump = parsed.type.find("[HEX DUMP]"); dump != std::string::npos) parsed.type.erase(dump);
        while (!parsed.type.empty() && parsed.type.back() == ' ') parsed.type.pop_back();
        if (colon != std::string::npos) parsed.value = rest.substr(colon + 1);
        while (!parsed.value.empty() && parsed.value.back() == ' ') parsed.value.pop_back();
        lines.push_back(std::move(parsed));
    }
    return lines;
}

} // namespace verdaquin::test
