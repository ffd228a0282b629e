// RequestBody and its builder: where a body lives as it grows, that it reads back byte for byte
// from anywhere, that its file is nameless and private, that file errors surface, and that
// HTTPSession sends the same body twice, from memory or from its file.

#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "VerdaquinCore/HTTPClient/HTTPSession.hpp"
#include "VerdaquinCore/HTTP/RequestBody.hpp"
#include "VerdaquinCore/Support/Random.hpp"
#include "tests/HTTPClient/RunTask.hpp"
#include "tests/support/Sha256.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestCA.hpp"
#include "tests/support/TestHTTPServer.hpp"

namespace verdaquin {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using verdaquin::test::run;

std::string sha256(std::string_view bytes) {
    test::Sha256 hash;
    hash.update(bytes);
    return hash.hex();
}

// Appends `bytes` in pieces of the given sizes, in turn (the last size repeats).
void appendInPieces(RequestBodyBuilder& builder, std::string_view bytes, const std::vector<std::size_t>& pieces) {
    std::size_t turn = 0;
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), pieces[std::min(turn++, pieces.size() - 1)]);
        builder.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
    }
}

using test::openFilesIn;

constexpr std::size_t kLimit = 1000;

struct GrowthCase {
    const char* name;
    std::size_t size;
    std::vector<std::size_t> pieces;
    bool announced; // expect() is told the length first
    bool spooled;
};

TEST(RequestBodyTest, StaysInMemoryUpToTheLimitAndReadsBackIdenticallyEitherWay) {
    const GrowthCase cases[] = {
        {"empty", 0, {1}, false, false},
        {"one below the limit", kLimit - 1, {100}, false, false},
        {"exactly the limit", kLimit, {kLimit}, false, false},
        {"exactly the limit, announced", kLimit, {7}, true, false},
        {"one past the limit", kLimit + 1, {kLimit, 1}, false, true},
        {"one past the limit, announced", kLimit + 1, {3}, true, true},
        {"one past the limit in one piece", kLimit + 1, {kLimit + 1}, false, true},
        {"many small pieces past the write buffer", 300'000, {7, 300, 1}, false, true},
        {"pieces larger than the write buffer", 700'001, {100'000, 65'536, 200'000, 13}, true, true},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = randomBytes(c.size);
        RequestBodyBuilder builder(kLimit, dir.path());
        if (c.announced) builder.expect(c.size);
        appendInPieces(builder, bytes, c.pieces);
        EXPECT_EQ(builder.size(), c.size);
        EXPECT_EQ(builder.spooled(), c.spooled);
        const auto body = builder.finish();
        EXPECT_EQ(builder.size(), 0u);
        EXPECT_FALSE(builder.spooled());
        ASSERT_TRUE(body);
        EXPECT_EQ(body->size(), c.size);
        EXPECT_EQ(body->empty(), c.size == 0);
        EXPECT_EQ(body->memory().has_value(), !c.spooled);
        if (body->memory()) {
            EXPECT_EQ(*body->memory(), bytes);
        }
        EXPECT_EQ(body->toString(), bytes);

        // Reads from anywhere, in any order, each from its own offset.
        const std::uint64_t offsets[] = {c.size / 2, 0, 1, kLimit - 1, kLimit, kLimit + 1, c.size - 1, c.size, c.size + 5};
        for (const std::uint64_t offset : offsets) {
            for (const std::size_t length : {std::size_t{1}, std::size_t{999}, std::size_t{70'000}}) {
                std::string out(length, '\0');
                const std::size_t n = body->read(offset, out.data(), length);
                const std::string expected = offset < c.size ? bytes.substr(offset, length) : std::string();
                ASSERT_EQ(n, expected.size()) << "offset " << offset << " length " << length;
                EXPECT_TRUE(out.compare(0, n, expected) == 0) << "offset " << offset << " length " << length;
            }
        }
    }
    // Nothing was ever visible in the directory.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(RequestBodyTest, TheFileIsNamelessPrivateAndGoesWithTheBody) {
    test::TempDir dir;
    const fs::path spool = dir.path() / "spool";
    fs::create_directory(spool);
    fs::permissions(spool, fs::perms::all); // a permissive directory does not make the file so
    const mode_t previous = ::umask(0);     // nor does a permissive umask
    RequestBodyBuilder builder(16, spool);
    builder.append(randomBytes(100));
    ::umask(previous);
    ASSERT_TRUE(builder.spooled());
    auto body = builder.finish();

    EXPECT_TRUE(fs::is_empty(spool)) << "the body's file has a name";
    const auto open = openFilesIn(spool);
    ASSERT_EQ(open.size(), 1u);
    struct stat info {};
    ASSERT_EQ(::stat(open[0].c_str(), &info), 0); // follows the descriptor to the file itself
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_nlink, 0u);
    EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), body->size());

    body.reset();
    EXPECT_TRUE(openFilesIn(spool).empty()) << "the file outlived its body";

    // A builder dropped before finishing lets go of its file too.
    {
        RequestBodyBuilder unfinished(16, spool);
        unfinished.append(randomBytes(100));
        EXPECT_EQ(openFilesIn(spool).size(), 1u);
    }
    EXPECT_TRUE(openFilesIn(spool).empty());
}

// Lowers this process's file size limit for a while (writes beyond it fail with EFBIG instead
// of raising SIGXFSZ, which is ignored meanwhile).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = previous_;
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
};

TEST(RequestBodyTest, FileErrorsAreReportedAndLeaveNothingBehind) {
    test::TempDir dir;
    struct Case {
        const char* name;
        fs::path directory;
        rlim_t fileSizeLimit; // 0: unchanged
        std::size_t appendBytes;
        bool failsInAppend; // else in finish()
        int error;
    };
    const Case cases[] = {
        {"a directory that does not exist", dir.path() / "missing", 0, 5000, true, ENOENT},
        {"a file that reaches the size limit", dir.path(), 200'000, 1'000'000, true, EFBIG},
        // The last bytes wait in the write buffer until the body is finished.
        {"the last bytes beyond the size limit", dir.path(), 200'000, 200'001, false, EFBIG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<FileSizeLimit> limit;
        if (c.fileSizeLimit) limit.emplace(c.fileSizeLimit);
        const std::string bytes = randomBytes(c.appendBytes);
        RequestBodyBuilder builder(1000, c.directory);
        std::optional<std::system_error> failure;
        try {
            appendInPieces(builder, bytes, {100'000, 100'000, 1});
            EXPECT_FALSE(c.failsInAppend) << "append() did not fail";
            builder.finish();
        } catch (const std::system_error& e) {
            failure = e;
        }
        limit.reset();
        ASSERT_TRUE(failure) << "no error";
        EXPECT_EQ(failure->code(), std::error_code(c.error, std::generic_category())) << failure->what();
        EXPECT_EQ(builder.size(), 0u);
        EXPECT_FALSE(builder.spooled());
        EXPECT_TRUE(openFilesIn(c.directory).empty());

        // Started over, the builder keeps a small body again.
        builder.append("again");
        EXPECT_EQ(builder.finish()->toString(), "again");
    }
}

// ---- charged to a spool budget --------------------------------------------------------------

// Every way a spooled body can end gives its charge back, exactly once; while it lives it holds
// its declared length (or, undeclared, what has arrived); bodies kept in memory cost nothing.
TEST(RequestBodyBudgetTest, ASpooledBodyIsChargedUntilItGoesWhicheverWayItEnds) {
    test::TempDir dir;
    static constexpr std::uint64_t kDeclared = 5000;
    struct Case {
        const char* name;
        bool declared;
        std::size_t appended;
        std::uint64_t chargedWhileBuilding;
        // Ends the body's life, checking what is charged on the way; `builder` is destroyed after.
        std::function<void(RequestBodyBuilder& builder, SpoolBudget& budget)> end;
    };
    const Case cases[] = {
        {"declared, finished, then dropped", true, kDeclared, kDeclared,
         [](RequestBodyBuilder& builder, SpoolBudget& budget) {
             auto body = builder.finish();
             EXPECT_EQ(budget.used(), kDeclared);
             body.reset();
         }},
        {"declared, finished short of its length", true, 3000, kDeclared,
         [](RequestBodyBuilder& builder, SpoolBudget& budget) {
             auto body = builder.finish();
             EXPECT_EQ(budget.used(), 3000u);
             body.reset();
         }},
        {"undeclared, finished, then dropped", false, 3000, 3000,
         [](RequestBodyBuilder& builder, SpoolBudget& budget) {
             auto copy = builder.finish();
             EXPECT_EQ(budget.used(), 3000u);
             copy.reset();
         }},
        {"reset midway", true, 2000, kDeclared, [](RequestBodyBuilder& builder, SpoolBudget&) { builder.reset(); }},
        {"dropped midway", true, 2000, kDeclared, [](RequestBodyBuilder&, SpoolBudget&) {}},
        {"moved, then both dropped", false, 2500, 2500,
         [](RequestBodyBuilder& builder, SpoolBudget& budget) {
             RequestBodyBuilder other = std::move(builder);
             EXPECT_EQ(budget.used(), 2500u);
             RequestBodyBuilder third;
             third = std::move(other);
             EXPECT_EQ(budget.used(), 2500u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto budget = std::make_shared<SpoolBudget>(10'000);
        {
            RequestBodyBuilder builder(1000, dir.path(), budget);
            if (c.declared) builder.expect(kDeclared);
            appendInPieces(builder, randomBytes(c.appended), {700});
            ASSERT_TRUE(builder.spooled());
            EXPECT_EQ(budget->used(), c.chargedWhileBuilding);
            c.end(builder, *budget);
        }
        EXPECT_EQ(budget->used(), 0u);
        EXPECT_TRUE(openFilesIn(dir.path()).empty());
    }
    // In memory: nothing charged.
    auto budget = std::make_shared<SpoolBudget>(10);
    RequestBodyBuilder builder(1000, dir.path(), budget);
    builder.expect(1000);
    builder.append(randomBytes(1000));
    auto body = builder.finish();
    EXPECT_TRUE(body->memory());
    EXPECT_EQ(budget->used(), 0u);
}

TEST(RequestBodyBudgetTest, ABodyThatWouldGoPastTheBudgetIsRefusedAndTakesNothing) {
    test::TempDir dir;
    auto budget = std::make_shared<SpoolBudget>(10'000);
    RequestBodyBuilder first(1000, dir.path(), budget);
    first.expect(6000);
    first.append(randomBytes(10));
    EXPECT_EQ(budget->used(), 6000u);

    // Declared: refused at its first byte, before a file is made.
    RequestBodyBuilder second(1000, dir.path(), budget);
    second.expect(6000);
    try {
        second.append(randomBytes(10));
        ADD_FAILURE() << "a body past the budget was taken";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(ENOSPC, std::generic_category())) << e.what();
    }
    EXPECT_EQ(budget->used(), 6000u);
    EXPECT_FALSE(second.spooled());
    EXPECT_EQ(openFilesIn(dir.path()).size(), 1u);

    // Undeclared: taken piece by piece until the piece that does not fit; its charge goes back.
    RequestBodyBuilder third(1000, dir.path(), budget);
    std::size_t taken = 0;
    try {
        for (;; taken += 500) third.append(randomBytes(500));
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(ENOSPC, std::generic_category())) << e.what();
    }
    EXPECT_EQ(taken, 4000u);
    EXPECT_EQ(budget->used(), 6000u);

    // Once the first body is gone, the second fits.
    first.reset();
    second.reset();
    second.expect(6000);
    appendInPieces(second, randomBytes(6000), {4096});
    EXPECT_EQ(budget->used(), 6000u);
    second.reset();
    EXPECT_EQ(budget->used(), 0u);
}

// Builders on several threads share one budget: it is never overdrawn and ends where it began.
TEST(RequestBodyBudgetTest, BuildersOnSeveralThreadsShareOneBudget) {
    test::TempDir dir;
    constexpr std::uint64_t kTotal = 5000;
    auto budget = std::make_shared<SpoolBudget>(kTotal);
    std::atomic<int> kept{0}, refused{0};
    std::atomic<bool> overdrawn{false};
    const std::string bytes = randomBytes(2000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                RequestBodyBuilder builder(1000, dir.path(), budget);
                try {
                    appendInPieces(builder, bytes, {300});
                    auto body = builder.finish();
                    if (budget->used() > kTotal) overdrawn = true;
                    if (body->toString() == bytes) ++kept;
                } catch (const std::system_error&) {
                    ++refused;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overdrawn.load());
    EXPECT_EQ(kept.load() + refused.load(), 800);
    EXPECT_GT(kept.load(), 0);
    EXPECT_EQ(budget->used(), 0u);
}

// ---- sent by HTTPSession -------------------------------------------------------------------

asio::awaitable<HTTPResponse> sendRequest(std::shared_ptr<HTTPSession> session, HTTPRequest request) {
    co_return co_await session->send(std::move(request));
}

TEST(RequestBodySendTest, OneBodyIsSentTwiceIntactFromMemoryOrFromItsFile) {
    struct Case {
        const char* name;
        const char* method;
        std::size_t memoryLimit;
        bool spooled;
    };
    const Case cases[] = {
        {"POST from memory", "POST", 4 << 20, false},
        {"PUT from memory", "PUT", 4 << 20, false},
        {"POST from a file", "POST", 1000, true},
        {"PUT from a file", "PUT", 1000, true},
    };
    test::TempDir dir;
    test::TestCA ca;
    const std::string caFile = (dir.path() / "ca.pem").string();
    ca.writeCA(caFile);
    test::TestHTTPServer server(ca.serverContext({"api.example.test"}), [](const test::RecordedRequest& r) {
        return test::Response::text(200, sha256(r.body));
    });
    asio::io_context io;
    HTTPSessionConfiguration configuration;
    configuration.extraCAFiles = {caFile};
    configuration.connectTo = {server.connectTo("api.example.test")};
    auto session = HTTPSession::create(io.get_executor(), configuration);

    // Larger than curl's threshold for asking "Expect: 100-continue" first.
    const std::string bytes = randomBytes(3 * 1024 * 1024 + 7);
    const std::string digest = sha256(bytes);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestBodyBuilder builder(c.memoryLimit, dir.path());
        appendInPieces(builder, bytes, {16384});
        auto body = builder.finish();
        ASSERT_EQ(!body->memory(), c.spooled);
        const std::size_t before = server.requestCount();
        for (int send = 0; send < 2; ++send) {
            SCOPED_TRACE(send);
            HTTPRequest request;
            request.method = c.method;
            request.url = "https://api.example.test/v1/upload/./a/../b";
            request.body = body;
            const HTTPResponse response = run(io, sendRequest(session, request));
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(response.body, digest);
        }
        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), before + 2);
        for (std::size_t i = before; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].method, c.method);
            EXPECT_EQ(seen[i].target, "/v1/upload/./a/../b"); // the path as given, dots and all
            EXPECT_EQ(seen[i].header("content-length"), std::to_string(bytes.size()));
            EXPECT_EQ(seen[i].headerCount("transfer-encoding"), 0u);
            EXPECT_EQ(seen[i].headerCount("expect"), 0u);
        }
    }
    session->shutdown();
    io.restart();
    io.poll();
}

} // namespace
} // namespace verdaquin
