#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "VerdaquinCore/Support/Files.hpp"
#include "VerdaquinCore/Support/HostName.hpp"
#include "VerdaquinCore/Support/ISO8601.hpp"
#include "VerdaquinCore/Support/Json.hpp"
#include "VerdaquinCore/Support/Log.hpp"
#include "VerdaquinCore/Support/Url.hpp"
#include "tests/support/StderrWrites.hpp"
#include "tests/support/TempDir.hpp"

using namespace verdaquin;
using verdaquin::test::StderrWrites;

TEST(JsonTest, WritesSortedCompactWithEscapedSlash) {
    Json doc = {{"zeta", 1}, {"alpha", "a/b"}, {"Beta", Json::array({true, nullptr})}, {"mid", {{"y", 1}, {"x", 2}}}};
    EXPECT_EQ(writeJSON(doc), R"({"Beta":[true,null],"alpha":"a\/b","mid":{"x":2,"y":1},"zeta":1})");
}

TEST(JsonTest, StrictIntegerReads) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {R"({"v":3})", true},      {R"({"v":-3})", true},  {R"({"v":"3"})", false},
        {R"({"v":3.0})", false},   {R"({"v":3.5})", false}, {R"({"v":true})", false},
        {R"({"v":null})", false},  {R"({})", false},       {R"({"v":18446744073709551615})", false},
    };
    for (const auto& c : cases) {
        Json doc = parseJSON(c.text);
        if (c.ok)
            EXPECT_NO_THROW(json::requireInteger(doc, "v")) << c.text;
        else
            EXPECT_THROW(json::requireInteger(doc, "v"), JSONDecodeError) << c.text;
    }
}

TEST(JsonTest, OptionalMembersAcceptAbsentAndNullButNotWrongTypes) {
    EXPECT_EQ(json::optionalString(parseJSON(R"({})"), "m"), std::nullopt);
    EXPECT_EQ(json::optionalString(parseJSON(R"({"m":null})"), "m"), std::nullopt);
    EXPECT_EQ(json::optionalString(parseJSON(R"({"m":"x"})"), "m"), "x");
    EXPECT_THROW(json::optionalString(parseJSON(R"({"m":1})"), "m"), JSONDecodeError);
    EXPECT_THROW(parseJSON("{not json"), JSONDecodeError);
    EXPECT_THROW(json::requireString(parseJSON("[1]"), "m"), JSONDecodeError);
}

TEST(ISO8601Test, FormatsWholeSecondsUTC) {
    using namespace std::chrono;
    SystemTime t = sys_days{year{2026} / 12 / 15} + hours{7} + minutes{5} + seconds{9} + milliseconds{999};
    EXPECT_EQ(formatISO8601(t), "2026-12-15T07:05:09Z");
    EXPECT_EQ(formatISO8601(SystemTime{}), "1970-01-01T00:00:00Z");
}

TEST(ISO8601Test, ParsesInternetDateTimesOnly) {
    using namespace std::chrono;
    const SystemTime expected = sys_days{year{2026} / 12 / 15} + hours{7} + minutes{5} + seconds{9};
    EXPECT_EQ(parseISO8601("2026-12-15T07:05:09Z"), expected);
    EXPECT_EQ(parseISO8601("2026-12-15T09:05:09+02:00"), expected);
    EXPECT_EQ(parseISO8601("2026-12-15T02:05:09-05:00"), expected);
    for (const char* bad : {"2026-12-15T07:05:09.123Z", "2026-12-15T07:05:09", "2026-12-15 07:05:09Z",
                            "2026-02-30T07:05:09Z", "2026-12-15T24:00:00Z", "2026-12-15T07:05:09Zjunk", "",
                            "2026-1-15T07:05:09Z"})
        EXPECT_EQ(parseISO8601(bad), std::nullopt) << bad;
}

TEST(FilesTest, AtomicWriteReplacesWholeFileAndSetsMode) {
    test::TempDir dir;
    const auto path = dir.path() / "f.json";
    writeFileAtomically(path, "first");
    writeFileAtomically(path, "second", 0600);
    EXPECT_EQ(readFile(path), "second");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary files are left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    EXPECT_THROW(writeFileAtomically(dir.path() / "missing" / "f", "x"), std::system_error);
    EXPECT_EQ(readFile(dir.path() / "nope"), std::nullopt);
}

TEST(FilesTest, CreateDirectoriesUsesExactMode) {
    test::TempDir dir;
    const auto nested = dir.path() / "a" / "b";
    createDirectories(nested, 0700);
    struct stat st {};
    ASSERT_EQ(::stat(nested.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    writeFileAtomically(dir.path() / "file", "x");
    EXPECT_THROW(createDirectories(dir.path() / "file", 0700), std::system_error);
}

TEST(UrlTest, AppendingPathKeepsOneSlash) {
    EXPECT_EQ(appendingPath("https://h.example", "_/rules"), "https://h.example/_/rules");
    EXPECT_EQ(appendingPath("https://h.example/", "_/rules"), "https://h.example/_/rules");
    EXPECT_EQ(appendingPath("https://h.example/base", "/_/rules"), "https://h.example/base/_/rules");
    EXPECT_FALSE(parseAbsoluteURL("not a url"));
    EXPECT_FALSE(parseAbsoluteURL("mailto:x@y"));
    ASSERT_TRUE(parseAbsoluteURL("https://H.Example:8443/p?q"));
    for (const char* text : {"not a url", "mailto:x@y", "https://H.Example:8443/p?q", "https://h/%zz", "https://"})
        EXPECT_EQ(isAbsoluteURL(text), parseAbsoluteURL(text).has_value()) << text;
    EXPECT_EQ(lowercasedHost(*parseAbsoluteURL("https://H.Example:8443/p?q")), "h.example");
}

TEST(HostNameTest, CanonicalFormOrNothing) {
    using namespace std::string_literals;
    const std::string label63(63, 'a');
    // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes.
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    struct Case {
        std::string host;
        std::optional<std::string> canonical;
    } cases[] = {
        // DNS names: lower-cased, one trailing dot dropped.
        {"api.example.com", "api.example.com"},
        {"API.Example.COM.", "api.example.com"},
        {"a-b.c", "a-b.c"},
        {"localhost", "localhost"},
        {"1e100.net", "1e100.net"},
        {"123.example", "123.example"},
        {label63 + ".example", label63 + ".example"},
        {name253, name253},
        {name253 + ".", name253},
        // Address literals, in the form inet_ntop writes.
        {"127.0.0.1", "127.0.0.1"},
        {"127.0.0.1.", "127.0.0.1"},
        {"::1", "::1"},
        {"2001:DB8::1", "2001:db8::1"},
        {"2001:0db8:0:0:0:0:0:1", "2001:db8::1"},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
        // Characters that would end or change the host inside "https://" + host + path.
        {"a/b.example", std::nullopt},
        {"a?b.example", std::nullopt},
        {"a#b.example", std::nullopt},
        {"x@api.example.com", std::nullopt},
        {"api.example.com:8443", std::nullopt},
        {"a\\b.example", std::nullopt},
        {"a\0b.example"s, std::nullopt},
        {"a b.example", std::nullopt},
        {"a\tb.example", std::nullopt},
        {"%41pi.example.com", std::nullopt},
        {"a_b.example", std::nullopt},
        {"caf\xC3\xA9.example", std::nullopt},
        {"\xEF\xBF\xBD.example", std::nullopt},
        // Label and name structure.
        {"", std::nullopt},
        {".", std::nullopt},
        {"a..b", std::nullopt},
        {".a", std::nullopt},
        {"a..", std::nullopt},
        {label63 + "a.example", std::nullopt},
        {name253 + "b", std::nullopt},
        {"[::1]", std::nullopt},
        // Numbers that resolvers and URL parsers read as IPv4 addresses in short or odd forms.
        {"1.2.3", std::nullopt},
        {"127.1", std::nullopt},
        {"2130706433", std::nullopt},
        {"0x7f000001", std::nullopt},
        {"0x7f.0.0.1", std::nullopt},
        {"0177.0.0.1", std::nullopt},
        {"1.2.3.256", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"api.example.0x1", std::nullopt},
        {"api.example.42", std::nullopt},
        // IPv6 text inet_pton refuses.
        {"fe80::1%eth0", std::nullopt},
        {"::1::2", std::nullopt},
        {"::1\0"s, std::nullopt},
        {"1:2:3:4:5:6:7:8:9", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canonicalHostName(c.host), c.canonical) << c.host;
    }
}

TEST(LogTest, CaptureSeesEveryCategory) {
    log::setQuiet(true);
    log::Capture capture;
    log::rules().info("rules refresh: HTTP {}", 500);
    log::ca().debug("noise");
    EXPECT_TRUE(capture.contains("rules: rules refresh: HTTP 500"));
    EXPECT_TRUE(capture.contains("ca: noise"));
}

std::string joined(const std::vector<std::string>& writes) {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
}

TEST(LogTest, ALineBatchHoldsLinesUntilFlushedButNeverAWarningOrALineAfterAQuietSpell) {
    StderrWrites stderrWrites;
    int wakes = 0;
    {
        log::LineBatch batch([&] { ++wakes; }, std::chrono::hours(1));
        log::engine().info("opening");
        EXPECT_EQ(stderrWrites.take().size(), 1u) << "a line after a quiet spell is written at once";
        EXPECT_EQ(wakes, 0);

        log::engine().info("first");
        log::engine().info("second");
        EXPECT_TRUE(stderrWrites.take().empty()) << "info lines wait for the flush";
        EXPECT_EQ(wakes, 1) << "one wake per batch of held lines";
        log::flushLines();
        const auto flushed = stderrWrites.take();
        ASSERT_EQ(flushed.size(), 1u) << "held lines go out in one write";
        EXPECT_NE(flushed[0].find("[engine] first\n"), std::string::npos);
        EXPECT_LT(flushed[0].find("first"), flushed[0].find("second"));

        log::engine().info("third");
        EXPECT_EQ(wakes, 2) << "the next held line asks again";
        log::engine().warn("trouble");
        const std::string all = joined(stderrWrites.take());
        ASSERT_NE(all.find("trouble"), std::string::npos) << "a warning is written at once";
        EXPECT_LT(all.find("third"), all.find("trouble")) << "with what was held before it, in order";

        log::engine().info("last");
        EXPECT_TRUE(stderrWrites.take().empty());
    }
    EXPECT_NE(joined(stderrWrites.take()).find("last"), std::string::npos) << "the batch's end writes what it held";

    log::engine().info("unbatched");
    EXPECT_EQ(stderrWrites.take().size(), 1u) << "without a batch every line is written at once";

    {
        log::LineBatch batch([&] { ++wakes; }, std::chrono::milliseconds(0));
        log::engine().info("a");
        log::engine().info("b");
        EXPECT_EQ(stderrWrites.take().size(), 2u) << "with no quiet spell asked for, no line waits";
    }
}

TEST(LogTest, HeldLinesAreWrittenWholeAndNoWriteIsLargerThanAPipeTakesWhole) {
    StderrWrites stderrWrites;
    std::string expected;
    {
        log::LineBatch batch([] {}, std::chrono::hours(1));
        const std::string filler(90, 'x');
        for (int i = 0; i < 200; ++i) log::access().info("line {} {}", i, filler);
        const std::string huge(6000, 'y');
        log::access().info("{}", huge);
    }
    const auto writes = stderrWrites.take();
    ASSERT_GT(writes.size(), 2u);
    for (std::size_t i = 0; i + 1 < writes.size(); ++i) {
        EXPECT_LE(writes[i].size(), 4096u) << "write " << i;
        EXPECT_EQ(writes[i].back(), '\n') << "write " << i << " ends on a line's end";
    }
    EXPECT_GT(writes.back().size(), 6000u) << "a line longer than that is written whole, alone";
    const std::string all = joined(writes);
    std::size_t at = 0;
    for (int i = 0; i < 200; ++i) {
        const std::size_t found = all.find(" line " + std::to_string(i) + " x", at);
        ASSERT_NE(found, std::string::npos) << "line " << i << " is missing or out of order";
        at = found;
    }
}
