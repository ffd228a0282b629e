#include "VerdaquinCore/HTTP/SpoolBudget.hpp"

#include <sys/statvfs.h>

namespace verdaquin {

std::uint64_t SpoolBudget::quarterOfFreeSpace(const std::filesystem::path& directory) {
    struct statvfs info {};
    if (::statvfs(directory.c_str(), &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize / 4;
}

} // namespace verdaquin
