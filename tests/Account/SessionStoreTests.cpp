#include "VerdaquinCore/Account/SessionStore.hpp"
#include "VerdaquinCore/Support/Files.hpp"
#include "VerdaquinCore/Support/Json.hpp"
#include "tests/support/TempDir.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

using namespace verdaquin;
using namespace std::chrono;

namespace {

const SystemTime expiry = sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7};

DeviceSession signedIn() {
    return DeviceSession{boost::urls::url("https://platform.verdaquin.ai/api/eu1/"), "eu1", "ada@example.com",
                         "refresh-credential-1"};
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace

TEST(DeviceSessionTest, EncodesSortedWithWholeSecondsAndLeavesOutAbsentMembers) {
    DeviceSession s = signedIn();
    EXPECT_EQ(s.encodeJSON(),
              R"({"apiBase":"https:\/\/platform.verdaquin.ai\/api\/eu1\/","email":"ada@example.com",)"
              R"("refreshCredential":"refresh-credential-1","region":"eu1"})");
    s.token = "tok";
    s.tokenExpiresAt = expiry + milliseconds{750};
    EXPECT_EQ(s.encodeJSON(),
              R"({"apiBase":"https:\/\/platform.verdaquin.ai\/api\/eu1\/","email":"ada@example.com",)"
              R"("refreshCredential":"refresh-credential-1","region":"eu1","token":"tok",)"
              R"("tokenExpiresAt":"2026-03-04T05:06:07Z"})");
}

TEST(DeviceSessionTest, DecodesStrictly) {
    const std::string required = R"("apiBase":"https://platform.verdaquin.ai/api/eu1/","region":"eu1",)"
                                 R"("email":"ada@example.com","refreshCredential":"refresh-credential-1")";
    struct Case {
        std::string json;
        bool ok;
    } cases[] = {
        {"{" + required + "}", true},
        {"{" + required + R"(,"token":null,"tokenExpiresAt":null})", true},
        {"{" + required + R"(,"tokenExpiresAt":"2026-03-04T07:06:07+02:00"})", true},
        {"{" + required + R"(,"extra":[1,2],"nested":{"a":1}})", true},
        {"{" + required + R"(,"tokenExpiresAt":"2026-03-04T05:06:07.000Z"})", false},
        {"{" + required + R"(,"tokenExpiresAt":1772600767})", false},
        {"{" + required + R"(,"tokenExpiresAt":"2026-03-04"})", false},
        {"{" + required + R"(,"tokenExpiresAt":"9999-12-31T23:59:59Z"})", false}, // beyond what a time holds
        {"{" + required + R"(,"token":5})", false},
        {R"({"apiBase":"https://platform.verdaquin.ai/api/eu1/","email":"a","refreshCredential":"r"})",
         false},
        {R"({"apiBase":"https://platform.verdaquin.ai/api/eu1/","region":1,"email":"a","refreshCredential":"r"})",
         false},
        {R"({"apiBase":"https://x y","region":"eu1","email":"a","refreshCredential":"r"})", false},
        {"[]", false},
        {"", false},
    };
    for (const auto& c : cases) {
        if (c.ok)
            EXPECT_NO_THROW(DeviceSession::decodeJSON(c.json)) << c.json;
        else
            EXPECT_THROW(DeviceSession::decodeJSON(c.json), JSONDecodeError) << c.json;
    }
}

TEST(DeviceSessionTest, RoundTrips) {
    DeviceSession s = signedIn();
    EXPECT_EQ(DeviceSession::decodeJSON(s.encodeJSON()), s);
    s.token = "tok";
    s.tokenExpiresAt = expiry;
    EXPECT_EQ(DeviceSession::decodeJSON(s.encodeJSON()), s);
}

class SessionStoreTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::filesystem::path file = dir.path() / "nested" / "state" / "session.json";
    SessionStore store{file};
};

TEST_F(SessionStoreTest, SaveCreatesParentsAndWritesOwnerOnlyFile) {
    EXPECT_FALSE(std::filesystem::exists(file)); // creating the store touched nothing
    DeviceSession s = signedIn();
    store.save(s);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(store.load(), s);

    // A session without a token has neither token key in the file.
    const Json doc = parseJSON(readFile(file).value());
    EXPECT_FALSE(doc.contains("token"));
    EXPECT_FALSE(doc.contains("tokenExpiresAt"));

    s.token = "tok";
    s.tokenExpiresAt = expiry;
    store.save(s);
    EXPECT_EQ(store.load(), s);
    // Nothing but the session file is left behind in its directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

TEST_F(SessionStoreTest, LoadGivesNothingForEveryFailure) {
    EXPECT_EQ(store.load(), std::nullopt); // missing
    std::filesystem::create_directories(file.parent_path());
    const char* bad[] = {
        "",
        "not json",
        R"({"apiBase":"https://platform.verdaquin.ai/api/eu1/","email":"a","refreshCredential":"r"})",
        R"({"apiBase":"https://platform.verdaquin.ai/api/eu1/","region":"eu1","email":"a","refreshCredential":"r",)"
        R"("token":"t","tokenExpiresAt":"2026-03-04T05:06:07.5Z"})",
    };
    for (const char* text : bad) {
        writeText(file, text);
        EXPECT_EQ(store.load(), std::nullopt) << text;
    }
    std::filesystem::remove(file);
    std::filesystem::create_directory(file); // unreadable as a file
    EXPECT_EQ(store.load(), std::nullopt);
}

TEST_F(SessionStoreTest, ExtraKeysAreIgnored) {
    std::filesystem::create_directories(file.parent_path());
    writeText(file,
              R"({"zzz":true,"apiBase":"https://platform.verdaquin.ai/api/eu1/","region":"eu1",)"
              R"("email":"ada@example.com","refreshCredential":"refresh-credential-1","more":{"x":[]}})");
    EXPECT_EQ(store.load(), signedIn());
}

TEST_F(SessionStoreTest, ClearRemovesAndToleratesMissingFile) {
    store.clear();
    store.save(signedIn());
    store.clear();
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(store.load(), std::nullopt);
    store.clear();
}

TEST_F(SessionStoreTest, SaveFailureKeepsTheOldFile) {
    store.save(signedIn());
    // A file name at the length limit leaves no room for the temporary file beside it.
    SessionStore tooLong(file.parent_path() / (std::string(250, 's') + ".json"));
    EXPECT_THROW(tooLong.save(signedIn()), std::system_error);
    EXPECT_EQ(store.load(), signedIn());
    // A parent that is a file cannot be created as a directory.
    SessionStore underFile(file / "session.json");
    EXPECT_THROW(underFile.save(signedIn()), std::system_error);
}

TEST_F(SessionStoreTest, RefreshedSessionIsSavedOnlyOverTheSameSignIn) {
    DeviceSession refreshed = signedIn();
    refreshed.token = "tok";
    refreshed.tokenExpiresAt = expiry;

    EXPECT_FALSE(store.saveRefreshed(refreshed)); // signed out meanwhile: stays signed out
    EXPECT_FALSE(std::filesystem::exists(file));

    DeviceSession other = signedIn();
    other.refreshCredential = "someone-else";
    store.save(other);
    EXPECT_FALSE(store.saveRefreshed(refreshed)); // a new sign-in is not overwritten
    EXPECT_EQ(store.load(), other);

    store.save(signedIn());
    EXPECT_TRUE(store.saveRefreshed(refreshed));
    EXPECT_EQ(store.load(), refreshed);
}

// The store keeps the decoded file while it is unchanged; whatever changes it (a replacement by
// another writer, an edit in place, a removal) is seen on the next load.
TEST_F(SessionStoreTest, ChangesByOtherWritersAreSeenDespiteTheKeptCopy) {
    SessionStore other{file};
    // File times two seconds back, as if the file had been still for a while.
    const auto age = [&](int secondsBack) {
        timespec times[2]{};
        ::clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= secondsBack;
        times[1] = times[0];
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };

    other.save(signedIn());
    age(2);
    EXPECT_EQ(store.load(), signedIn());
    EXPECT_EQ(store.load(), signedIn());

    DeviceSession replaced = signedIn();
    replaced.email = "bob@example.com";
    other.save(replaced); // a new file under the same name
    EXPECT_EQ(store.load(), replaced);
    age(2);
    EXPECT_EQ(store.load(), replaced);

    // An edit in place of the same size, right after the last read.
    std::string text = readFile(file).value();
    text.replace(text.find("bob@"), 4, "eve@");
    writeText(file, text);
    DeviceSession edited = signedIn();
    edited.email = "eve@example.com";
    EXPECT_EQ(store.load(), edited);

    std::filesystem::remove(file);
    EXPECT_EQ(store.load(), std::nullopt);
}
