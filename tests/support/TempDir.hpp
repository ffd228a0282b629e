#pragma once
// A fresh temporary directory for one test, removed with everything in it afterwards.

#include <filesystem>
#include <string>
#include <vector>

namespace verdaquin::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

/// The descriptors this process holds open on files in `directory` (named or not), as
/// /proc/self/fd paths: stat() on one reaches the file itself.
std::vector<std::string> openFilesIn(const std::filesystem::path& directory);

} // namespace verdaquin::test
