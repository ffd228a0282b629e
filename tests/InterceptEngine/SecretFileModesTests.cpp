// The files that hold secrets (the session with its refresh credential, the root's private key)
// are never readable by anyone else, not even while they are being written, whatever the umask;
// the state directory stays its owner's alone.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "VerdaquinCore/Account/Endpoints.hpp"
#include "VerdaquinCore/CertificateAuthority/CertificateAuthority.hpp"
#include "VerdaquinCore/InterceptEngine/InterceptEngine.hpp"
#include "VerdaquinCore/Support/Files.hpp"
#include "tests/support/TempDir.hpp"

using namespace verdaquin;
using namespace verdaquin::test;

namespace {

mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 07777 + 1; // impossible mode: missing
    return st.st_mode & 07777;
}

// The final file each temporary file was made for: ".session.json.tmp-1a2b" -> "session.json".
std::string finalNameOf(const std::filesystem::path& temporary) {
    const std::string name = temporary.filename().string();
    return name.substr(1, name.find(".tmp-") - 1);
}

// Every mode each temporary file had when it was looked at (on creation, before its rename).
struct TemporaryModes {
    std::mutex mutex;
    std::map<std::string, std::vector<mode_t>> byFinalName;

    TemporaryModes() {
        observeTemporaryFiles([this](const std::filesystem::path& temporary) {
            std::lock_guard<std::mutex> guard(mutex);
            byFinalName[finalNameOf(temporary)].push_back(modeOf(temporary));
        });
    }
    ~TemporaryModes() { observeTemporaryFiles({}); }
};

struct Umask {
    mode_t previous;
    explicit Umask(mode_t mask) : previous(::umask(mask)) {}
    ~Umask() { ::umask(previous); }
};

DeviceSession sessionFor(const std::string& token) {
    return DeviceSession{boost::urls::url("https://" + std::string(Endpoints::productionPlatformHost) + "/api/us1/"),
                         "us1", "user@example.com", "refresh-canary-7c1f", token,
                         std::chrono::system_clock::now() + std::chrono::hours(1)};
}

} // namespace

TEST(SecretFileModesTest, SecretsAreOwnerOnlyFromTheFirstByteWhateverTheUmask) {
    for (const mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
        SCOPED_TRACE(mask);
        TempDir dir;
        // A stale key file others could read, which the engine cannot use: it is replaced by a
        // new file, not rewritten in place, so a descriptor opened on the old one sees nothing new.
        const auto state = dir.path() / "home" / "state";
        std::filesystem::create_directories(state);
        const auto keyPath = state / std::string(CertificateAuthority::keyFileName);
        writeFileAtomically(keyPath, "not a key", 0644);
        const int stale = ::open(keyPath.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(stale, 0);

        TemporaryModes seen;
        Umask umask(mask);
        EngineConfiguration configuration(state, "http://127.0.0.1:9/");
        configuration.refreshesRules = false;
        auto engine = InterceptEngine::create(configuration);
        engine->setSession(sessionFor("token-one"));
        engine->setSession(sessionFor("token-two"));

        for (const std::string& name : {std::string("session.json"), std::string(CertificateAuthority::keyFileName)}) {
            SCOPED_TRACE(name);
            std::lock_guard<std::mutex> guard(seen.mutex);
            const auto& modes = seen.byFinalName[name];
            ASSERT_FALSE(modes.empty()) << "not written through a temporary file";
            for (const mode_t m : modes) EXPECT_EQ(m, 0600u);
            EXPECT_EQ(modeOf(state / name), 0600u);
        }
        EXPECT_EQ(modeOf(state), 0700u);

        char buffer[64];
        EXPECT_EQ(::pread(stale, buffer, sizeof buffer, 0), 9) << "the old file was rewritten";
        ::close(stale);
        engine.reset();
    }
}

// A session saved where no state directory exists yet makes it (and its missing parents) the
// owner's alone, even under a umask that would leave it open to everyone.
TEST(SecretFileModesTest, ASessionStoreMakesItsDirectoryOwnerOnly) {
    TempDir dir;
    Umask umask(0);
    const auto state = dir.path() / "fresh" / "state";
    SessionStore store(state / "session.json");
    store.save(sessionFor("token-one"));
    EXPECT_EQ(modeOf(state), 0700u);
    EXPECT_EQ(modeOf(state / "session.json"), 0600u);
}
