#include "extension/CABundle.hpp"

#include "VerdaquinCore/CertificateAuthority/CertificateAuthority.hpp"
#include "VerdaquinCore/Support/Files.hpp"
#include "extension/HostFiles.hpp"

namespace verdaquin {

std::filesystem::path CABundle::path(const std::filesystem::path& stateDirectory) {
    return HostFiles::in(stateDirectory, HostFiles::caBundle);
}

std::string CABundle::content(const std::string& rootPEM, const std::filesystem::path& systemBundle) {
    std::string out = readFile(systemBundle).value_or("");
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    out += "# Verdaquin local root\n" + rootPEM;
    if (!out.ends_with('\n')) out += '\n';
    return out;
}

std::optional<std::filesystem::path> CABundle::update(const std::filesystem::path& stateDirectory,
                                                      const std::filesystem::path& systemBundle) {
    const auto root = readFile(stateDirectory / CertificateAuthority::certificateFileName);
    if (!root || root->find("-----BEGIN CERTIFICATE-----") == std::string::npos) return std::nullopt;
    const auto bundle = path(stateDirectory);
    const std::string wanted = content(*root, systemBundle);
    if (readFile(bundle) != wanted) writeFileAtomically(bundle, wanted, 0644);
    return bundle;
}

} // namespace verdaquin
