#include "extension/CABundle.hpp"

#include <set>

#include "VerdaquinCore/CertificateAuthority/CertificateAuthority.hpp"
#include "VerdaquinCore/CertificateAuthority/CertificateFingerprint.hpp"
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

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// `content` in `directory` under PREFIX-HASH.pem: the name changes with the content, so a file
// one shell's environment names is never rewritten under it for another's.
std::filesystem::path writeNamedByContent(const std::filesystem::path& directory, const std::string& prefix,
                                          const std::string& content) {
    const auto file = directory / (prefix + "-" + CertificateFingerprint::sha256Hex(content).substr(0, 16) + ".pem");
    if (readFile(file) != content) writeFileAtomically(file, content, 0644);
    return file;
}

std::string joined(const std::vector<std::string>& blocks) {
    std::string out;
    for (const auto& b : blocks) out += b;
    return out;
}

} // namespace

std::vector<std::string> CABundle::certificates(std::string_view text) {
    std::vector<std::string> out;
    for (auto begin = text.find(kBegin); begin != std::string_view::npos; begin = text.find(kBegin, begin)) {
        const auto end = text.find(kEnd, begin);
        if (end == std::string_view::npos) break;
        std::string block;
        std::string_view rest = text.substr(begin, end + kEnd.size() - begin);
        while (!rest.empty()) {
            const auto eol = rest.find('\n');
            std::string_view line = rest.substr(0, eol);
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            if (!line.empty()) block += std::string(line) + "\n";
            rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        }
        out.push_back(std::move(block));
        begin = end + kEnd.size();
    }
    return out;
}

std::filesystem::path CABundle::withEarlier(const std::filesystem::path& bundle, const std::vector<std::string>& earlier,
                                            const std::filesystem::path& directory) {
    const std::string content = readFile(bundle).value_or("");
    const auto present = certificates(content);
    std::set<std::string> seen(present.begin(), present.end());
    std::vector<std::string> added;
    for (const auto& c : earlier)
        if (seen.insert(c).second) added.push_back(c);
    if (added.empty()) return bundle;
    std::string out = content;
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    out += "# Trusted before verdaquin env/exec\n" + joined(added);
    return writeNamedByContent(directory, "ca-bundle", out);
}

std::filesystem::path CABundle::nodeExtra(const std::filesystem::path& root, const std::vector<std::string>& earlier,
                                          const std::filesystem::path& systemBundle,
                                          const std::filesystem::path& directory) {
    // Node has its own copy of the public roots; the system's need not be loaded again.
    const auto system = certificates(readFile(systemBundle).value_or(""));
    const auto ours = certificates(readFile(root).value_or(""));
    std::set<std::string> seen(system.begin(), system.end());
    seen.insert(ours.begin(), ours.end());
    std::vector<std::string> added;
    for (const auto& c : earlier)
        if (seen.insert(c).second) added.push_back(c);
    if (added.empty()) return root;
    return writeNamedByContent(directory, "node-extra-ca", joined(added) + "# Verdaquin local root\n" + joined(ours));
}

} // namespace verdaquin
