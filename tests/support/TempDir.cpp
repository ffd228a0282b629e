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

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

} // namespace verdaquin::test
