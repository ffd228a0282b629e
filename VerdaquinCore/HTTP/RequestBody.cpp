#include "VerdaquinCore/HTTP/RequestBody.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace verdaquin {

namespace {

// Spooled bodies are written in pieces of this size: TLS hands over at most 16 KiB at a time,
// and a few of those per write() keep the system calls down without holding much memory.
constexpr std::size_t kWriteBufferSize = 64 * 1024;

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// An open file without a name in `directory`, readable and writable by its owner only.
int openUnnamedFile(const std::filesystem::path& directory) {
    int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // A file system without O_TMPFILE: a named file, unlinked before anything is written to it.
    std::string pattern = (directory / "verdaquin-body-XXXXXX").string();
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) throwErrno("cannot create a file for a request body");
    ::unlink(pattern.c_str());
    if (::fchmod(fd, 0600) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "cannot restrict a request body's file");
    }
    return fd;
}

} // namespace

// ---------------------------------------------------------------------------------------------

RequestBody::RequestBody(Private, std::string bytes) : bytes_(std::move(bytes)), size_(bytes_.size()) {}

RequestBody::RequestBody(Private, int fd, std::uint64_t size, std::shared_ptr<SpoolBudget> budget)
    : fd_(fd), size_(size), budget_(std::move(budget)) {}

RequestBody::~RequestBody() {
    if (fd_ >= 0) ::close(fd_);
    if (budget_) budget_->credit(size_);
}

std::shared_ptr<const RequestBody> RequestBody::fromBytes(std::string bytes) {
    return std::make_shared<const RequestBody>(Private{}, std::move(bytes));
}

std::optional<std::string_view> RequestBody::memory() const {
    if (fd_ >= 0) return std::nullopt;
    return std::string_view(bytes_);
}

std::size_t RequestBody::read(std::uint64_t offset, char* into, std::size_t length) const {
    if (offset >= size_) return 0;
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
    if (fd_ < 0) {
        std::memcpy(into, bytes_.data() + offset, length);
        return length;
    }
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd_, into + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("cannot read a request body's file");
        }
        // The file never shrinks: an early end means it was tampered with.
        if (n == 0) throw std::system_error(EIO, std::generic_category(), "request body's file ended early");
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::string RequestBody::toString() const {
    if (fd_ < 0) return bytes_;
    std::string out(static_cast<std::size_t>(size_), '\0');
    read(0, out.data(), out.size());
    return out;
}

// ---------------------------------------------------------------------------------------------

RequestBodyBuilder::RequestBodyBuilder(std::size_t memoryLimit, std::filesystem::path directory,
                                       std::shared_ptr<SpoolBudget> budget)
    : memoryLimit_(memoryLimit)
    , directory_(directory.empty() ? defaultDirectory() : std::move(directory))
    , budget_(std::move(budget)) {}

RequestBodyBuilder::~RequestBodyBuilder() { reset(); }

RequestBodyBuilder::RequestBodyBuilder(RequestBodyBuilder&& other) noexcept
    : memoryLimit_(other.memoryLimit_),
      directory_(std::move(other.directory_)),
      budget_(other.budget_),
      bytes_(std::move(other.bytes_)),
      spoolAtOnce_(other.spoolAtOnce_),
      expected_(std::exchange(other.expected_, std::nullopt)),
      charged_(std::exchange(other.charged_, 0)),
      fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      buffered_(std::exchange(other.buffered_, 0)),
      size_(std::exchange(other.size_, 0)) {}

RequestBodyBuilder& RequestBodyBuilder::operator=(RequestBodyBuilder&& other) noexcept {
    if (this != &other) {
        reset();
        memoryLimit_ = other.memoryLimit_;
        directory_ = std::move(other.directory_);
        budget_ = other.budget_;
        bytes_ = std::move(other.bytes_);
        spoolAtOnce_ = other.spoolAtOnce_;
        expected_ = std::exchange(other.expected_, std::nullopt);
        charged_ = std::exchange(other.charged_, 0);
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        buffered_ = std::exchange(other.buffered_, 0);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

std::filesystem::path RequestBodyBuilder::defaultDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
}

void RequestBodyBuilder::expect(std::uint64_t length) {
    if (size_ != 0) return;
    expected_ = length;
    if (length > memoryLimit_)
        spoolAtOnce_ = true;
    else
        bytes_.reserve(static_cast<std::size_t>(length));
}

void RequestBodyBuilder::append(std::string_view piece) {
    if (piece.empty()) return;
    if (fd_ < 0) {
        if (!spoolAtOnce_ && size_ + piece.size() <= memoryLimit_) {
            bytes_.append(piece);
            size_ += piece.size();
            return;
        }
        spool(piece.size());
    }
    try {
        charge(size_ + piece.size());
        if (buffered_ + piece.size() > kWriteBufferSize) flush();
        if (piece.size() >= kWriteBufferSize) {
            writeAll(piece.data(), piece.size());
        } else {
            std::memcpy(buffer_.get() + buffered_, piece.data(), piece.size());
            buffered_ += piece.size();
        }
    } catch (...) {
        reset();
        throw;
    }
    size_ += piece.size();
}

std::shared_ptr<const RequestBody> RequestBodyBuilder::finish() {
    std::shared_ptr<const RequestBody> body;
    if (fd_ < 0) {
        body = RequestBody::fromBytes(std::move(bytes_));
    } else {
        try {
            flush();
        } catch (...) {
            reset();
            throw;
        }
        // The body carries the charge for its own size on; anything declared beyond that goes back.
        const std::uint64_t carried = budget_ ? size_ : 0;
        charged_ -= carried;
        body = std::make_shared<const RequestBody>(RequestBody::Private{}, std::exchange(fd_, -1), size_,
                                                   carried ? budget_ : nullptr);
    }
    reset();
    return body;
}

void RequestBodyBuilder::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (charged_ > 0) budget_->credit(std::exchange(charged_, 0));
    expected_.reset();
    std::string().swap(bytes_);
    buffer_.reset();
    buffered_ = 0;
    size_ = 0;
    spoolAtOnce_ = false;
}

// Takes from the budget what the file needs to hold `upTo` bytes: the whole declared length at
// once when there is one, so that a body that fits is never refused midway. Throws ENOSPC when
// the budget cannot take it.
void RequestBodyBuilder::charge(std::uint64_t upTo) {
    if (!budget_ || upTo <= charged_) return;
    if (expected_) upTo = std::max(upTo, *expected_);
    if (!budget_->charge(upTo - charged_))
        throw std::system_error(ENOSPC, std::generic_category(), "the spool budget for request bodies is used up");
    charged_ = upTo;
}

// Moves what memory holds to a new file, on its way to taking `next` more bytes; from now on
// every byte goes there.
void RequestBodyBuilder::spool(std::size_t next) {
    try {
        charge(size_ + next);
        fd_ = openUnnamedFile(directory_);
        buffer_ = std::make_unique_for_overwrite<char[]>(kWriteBufferSize);
        writeAll(bytes_.data(), bytes_.size());
    } catch (...) {
        reset();
        throw;
    }
    std::string().swap(bytes_);
}

void RequestBodyBuilder::flush() {
    const std::size_t n = std::exchange(buffered_, 0);
    writeAll(buffer_.get(), n);
}

void RequestBodyBuilder::writeAll(const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd_, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("cannot write a request body's file");
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

} // namespace verdaquin
