#include "tests/support/TempDir.hpp"

#include <stdexcept>
#include <stdlib.h>
#include <string>

namespace verdaquin::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "verdaquin-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

std::vector<std::string> openFilesIn(const std::filesystem::path& given) {
    const std::filesystem::path directory = std::filesystem::weakly_canonical(given);
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // A file without a name reads "DIR/#INODE (deleted)", an unlinked one "DIR/NAME (deleted)".
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target.parent_path() == directory) found.push_back(entry.path().string());
    }
    return found;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

} // namespace verdaquin::test
