#include "VerdaquinCore/Account/SessionStore.hpp"
#include "VerdaquinCore/Support/Files.hpp"
#include "VerdaquinCore/Support/Json.hpp"
#include "tests/support/TempDir.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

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
