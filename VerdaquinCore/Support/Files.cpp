#include "VerdaquinCore/Support/Files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "VerdaquinCore/Support/Random.hpp"

namespace verdaquin {

namespace {
std::function<void(const std::filesystem::path&)>& temporaryFileObserver() {
    static std::function<void(const std::filesystem::path&)> observer;
    return observer;
}

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}
} // namespace

void observeTemporaryFiles(std::function<void(const std::filesystem::path& temporary)> observer) {
    temporaryFileObserver() = std::move(observer);
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, std::optional<mode_t> mode) {
    const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const auto tmp = dir / ("." + path.filename().string() + ".tmp-" + hexEncode(randomBytes(6)));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0644));
    if (fd < 0) throwErrno("cannot create " + tmp.string());
    const auto& observer = temporaryFileObserver();
    auto failWith = [&](const std::string& what) {
        int saved = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        errno = saved;
        throwErrno(what);
    };
    if (observer) observer(tmp);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            failWith("cannot write " + tmp.string());
        }
        done += static_cast<std::size_t>(n);
    }
    if (mode && ::fchmod(fd, *mode) != 0) failWith("cannot set mode of " + tmp.string());
    if (::fsync(fd) != 0) failWith("cannot flush " + tmp.string());
    if (::close(fd) != 0) {
        int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        throwErrno("cannot close " + tmp.string());
    }
    if (observer) observer(tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        throwErrno("cannot move into place " + path.string());
    }
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

void createDirectories(const std::filesystem::path& dir, mode_t mode) {
    if (dir.empty()) return;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throw std::system_error(ENOTDIR, std::generic_category(), dir.string());
    }
    if (dir.has_parent_path() && dir.parent_path() != dir) createDirectories(dir.parent_path(), mode);
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) throwErrno("cannot create directory " + dir.string());
    // mkdir applies the umask; the state directory's mode must be exactly what was asked.
    if (::chmod(dir.c_str(), mode) != 0) throwErrno("cannot set mode of " + dir.string());
}

} // namespace verdaquin
