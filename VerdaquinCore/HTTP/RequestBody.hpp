#pragma once
// RequestBody: the complete body of a request on its way upstream, built piece by piece with
// RequestBodyBuilder while the client sends it.
//
// An intercepted request is kept until it has been answered, because a request the routing
// proxy fails is sent again to the origin (and a refused token makes it go out twice before
// that). Small bodies stay in memory; one that grows past the builder's memory limit moves to an
// unlinked temporary file, so that a few clients uploading large bodies at once cost disk space
// rather than the proxy's memory. The file has no name from the start (O_TMPFILE; on file
// systems without it, a name that is removed at once) and disappears when the body goes. A
// builder given a SpoolBudget charges its file's bytes to it, and the finished body gives them
// back when it goes, so that many such files together stay within one bound.
//
// A finished body never changes and is shared (std::shared_ptr<const RequestBody>); every send
// reads it from its own offset, so several sends, one after the other or side by side, never
// disturb each other. A body may be read from any thread; a builder belongs to one.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VerdaquinCore/HTTP/SpoolBudget.hpp"

namespace verdaquin {

class RequestBody {
public:
    /// A body held in memory.
    static std::shared_ptr<const RequestBody> fromBytes(std::string bytes);

    ~RequestBody();
    RequestBody(const RequestBody&) = delete;
    RequestBody& operator=(const RequestBody&) = delete;

    std::uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    /// The bytes when the body is held in memory; nothing when it lives in a file.
    std::optional<std::string_view> memory() const;
    /// Copies up to `length` bytes starting at `offset` into `into` and returns how many: fewer
    /// only at the end of the body (none at or past it). Throws std::system_error when the file
    /// cannot be read.
    std::size_t read(std::uint64_t offset, char* into, std::size_t length) const;
    /// The whole body in one string (reads the file when there is one). Throws like read().
    std::string toString() const;

private:
    friend class RequestBodyBuilder;
    struct Private {};

public:
    RequestBody(Private, std::string bytes);
    RequestBody(Private, int fd, std::uint64_t size, std::shared_ptr<SpoolBudget> budget);

private:
    std::string bytes_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    // What the file is charged to (credited with size_ when the body goes); null: nothing.
    std::shared_ptr<SpoolBudget> budget_;
};

/// Collects a body as it arrives. Keeps it in memory while it is at most `memoryLimit` bytes;
/// the first byte beyond moves everything to a file (mode 0600) in `directory`, and the rest is
/// appended there through a bounded buffer. With a budget, the file's bytes are charged to it
/// before they are written: a body of declared length all at once when it moves to the file (so
/// a body that cannot fit is refused at its first byte, not midway), other bodies piece by
/// piece. File errors (no space, file size limit, a missing directory) and a budget that cannot
/// take the body (ENOSPC) throw std::system_error from append() or finish(); after one, the
/// builder holds nothing (its charge is given back) and must not be used further except through
/// reset().
class RequestBodyBuilder {
public:
    static constexpr std::size_t defaultMemoryLimit = 4 * 1024 * 1024;

    /// `directory` empty: $TMPDIR, or /tmp without it. `budget` null: files are not accounted.
    explicit RequestBodyBuilder(std::size_t memoryLimit = defaultMemoryLimit, std::filesystem::path directory = {},
                                std::shared_ptr<SpoolBudget> budget = nullptr);
    ~RequestBodyBuilder();
    RequestBodyBuilder(RequestBodyBuilder&&) noexcept;
    RequestBodyBuilder& operator=(RequestBodyBuilder&&) noexcept;
    RequestBodyBuilder(const RequestBodyBuilder&) = delete;
    RequestBodyBuilder& operator=(const RequestBodyBuilder&) = delete;

    /// The declared length of the body about to arrive: memory is reserved for it when it fits
    /// the limit, and a body known to exceed it goes to the file from its first byte (and is
    /// charged whole to the budget then).
    void expect(std::uint64_t length);
    void append(std::string_view piece);
    /// Bytes appended so far.
    std::uint64_t size() const { return size_; }
    /// Whether the body has moved to a file.
    bool spooled() const { return fd_ >= 0; }
    /// The body appended since the last finish() or reset(); the builder starts over empty.
    std::shared_ptr<const RequestBody> finish();
    /// Drops what was appended (a file goes with it, and its charge); the builder starts over empty.
    void reset();

    /// $TMPDIR, or /tmp without it.
    static std::filesystem::path defaultDirectory();

private:
    void charge(std::uint64_t upTo);
    void spool(std::size_t next);
    void flush();
    void writeAll(const char* data, std::size_t length);

    std::size_t memoryLimit_;
    std::filesystem::path directory_;
    std::shared_ptr<SpoolBudget> budget_;
    std::string bytes_;
    bool spoolAtOnce_ = false;
    std::optional<std::uint64_t> expected_;
    // Bytes taken from the budget for the file so far.
    std::uint64_t charged_ = 0;
    int fd_ = -1;
    std::unique_ptr<char[]> buffer_;
    std::size_t buffered_ = 0;
    std::uint64_t size_ = 0;
};

} // namespace verdaquin
