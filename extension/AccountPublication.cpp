#include "extension/AccountPublication.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

#include "VerdaquinCore/CertificateAuthority/CertificateAuthority.hpp"
#include "VerdaquinCore/Support/Files.hpp"
#include "extension/CABundle.hpp"
#include "extension/HostFiles.hpp"
#include "extension/ProxyLocation.hpp"

namespace verdaquin {

namespace {

// A directory at `path` that only root may change: made if missing; one that is a link, is not a
// directory or is someone else's is refused, since the sockets handed to the account are made in
// it by root.
void ensureRootDirectory(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != 0)
        throw std::runtime_error(path.string() + " is not a directory of root's; not publishing the control socket there");
    if ((info.st_mode & 07777) != 0755 && ::chmod(path.c_str(), 0755) != 0)
        throw std::runtime_error("cannot set the mode of " + path.string() + ": " + std::strerror(errno));
}

} // namespace

AccountPublication::AccountPublication(CaptureScope::Account account)
    : account_(std::move(account))
    , directory_(ProxyLocation::publishedDirectory(account_.name)) {
    if (account_.name.empty() || account_.name.find('/') != std::string::npos || account_.name.front() == '.')
        throw std::runtime_error("the account name '" + account_.name + "' cannot name a directory");
    ensureRootDirectory(ProxyLocation::publishedRoot);
    ensureRootDirectory(directory_);
}

AccountPublication::~AccountPublication() {
    std::error_code ignored;
    for (auto name : {HostFiles::runInfo, HostFiles::caBundle, std::string_view(CertificateAuthority::certificateFileName)})
        std::filesystem::remove(HostFiles::in(directory_, name), ignored);
    // Only when empty: a socket of another run may still be there.
    ::rmdir(directory_.c_str());
}

void AccountPublication::publishRoot(const std::filesystem::path& stateDirectory) const {
    const auto root = readFile(stateDirectory / CertificateAuthority::certificateFileName);
    const auto bundle = readFile(CABundle::path(stateDirectory));
    if (root) writeFileAtomically(directory_ / CertificateAuthority::certificateFileName, *root, 0644);
    if (bundle) writeFileAtomically(CABundle::path(directory_), *bundle, 0644);
}

void AccountPublication::publishRunInfo(const RunInfo& info) const {
    info.write(directory_);
}

} // namespace verdaquin
