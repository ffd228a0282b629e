#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "VerdaquinCore/Capture/CaptureScope.hpp"

using namespace verdaquin;

// The cgroup v2 hierarchy is found wherever it is mounted: alone at /sys/fs/cgroup, beside the
// v1 hierarchies at /sys/fs/cgroup/unified, or elsewhere; a bind mount of a cgroup below the root
// does not count.
TEST(CaptureScope, FindsTheCgroupV2Hierarchy) {
    const std::string v1 = "30 25 0:26 / /sys/fs/cgroup/memory rw,relatime shared:9 - cgroup cgroup rw,memory\n";
    struct Case {
        const char* name;
        std::string mountinfo;
        std::optional<std::string> mount;
    };
    const Case cases[] = {
        {"unified", "29 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n",
         "/sys/fs/cgroup"},
        {"hybrid", v1 + "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n",
         "/sys/fs/cgroup/unified"},
        {"bind of a subtree first",
         "50 20 0:38 /user.slice /mnt/users rw - cgroup2 cgroup2 rw\n"
         "29 23 0:38 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         "/sys/fs/cgroup"},
        {"elsewhere, escaped", "60 20 0:38 / /mnt/cgroup\\040two rw - cgroup2 none rw\n", "/mnt/cgroup two"},
        {"v1 only", v1, std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto mount = CaptureScope::cgroupV2Mount(c.mountinfo);
        EXPECT_EQ(mount ? std::optional<std::string>(mount->string()) : std::nullopt, c.mount);
    }
}

// A cgroup is given below the hierarchy's root or as an absolute path into it; nftables names it
// below /sys/fs/cgroup with its depth in the hierarchy, which differs from its depth below
// /sys/fs/cgroup when the hierarchy is mounted deeper. Paths outside it, the root itself, and
// paths nftables could not quote are refused.
TEST(CaptureScope, NamesACgroupAsNftablesDoes) {
    struct Case {
        std::string text;
        std::string mount;
        std::string path; // empty: refused
        unsigned level;
    };
    const Case cases[] = {
        {"user.slice/user-1000.slice", "/sys/fs/cgroup", "user.slice/user-1000.slice", 2},
        {"/sys/fs/cgroup/user.slice/", "/sys/fs/cgroup", "user.slice", 1},
        {"system.slice//a.service/./", "/sys/fs/cgroup", "system.slice/a.service", 2},
        {"user.slice/user-1000.slice", "/sys/fs/cgroup/unified", "unified/user.slice/user-1000.slice", 2},
        {"/sys/fs/cgroup/unified/vq", "/sys/fs/cgroup/unified", "unified/vq", 1},
        {"user.slice/../system.slice", "/sys/fs/cgroup", "system.slice", 1},
        {"../etc", "/sys/fs/cgroup", "", 0},
        {"/etc/passwd", "/sys/fs/cgroup", "", 0},
        {"/sys/fs/cgroup/memory/x", "/sys/fs/cgroup/unified", "", 0},
        {"/sys/fs/cgroup", "/sys/fs/cgroup", "", 0},
        {"/", "/sys/fs/cgroup", "", 0},
        {"", "/sys/fs/cgroup", "", 0},
        {"a\"b", "/sys/fs/cgroup", "", 0},
        {"a\nb", "/sys/fs/cgroup", "", 0},
        {"user.slice", "/mnt/cgroup", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " in " + c.mount);
        const auto match = CaptureScope::cgroupMatch(c.text, c.mount);
        if (c.path.empty()) {
            ASSERT_TRUE(std::holds_alternative<std::string>(match));
            EXPECT_NE(std::get<std::string>(match).find("--capture-cgroup"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<NftablesCapture::CgroupMatch>(match)) << std::get<std::string>(match);
        EXPECT_EQ(std::get<NftablesCapture::CgroupMatch>(match).path, c.path);
        EXPECT_EQ(std::get<NftablesCapture::CgroupMatch>(match).level, c.level);
    }
}

// A cgroup delegated to an account belongs to it; systemd's per-user slice belongs to root on
// disk but to the user its name gives.
TEST(CaptureScope, ACgroupsOwner) {
    EXPECT_EQ(CaptureScope::cgroupOwner("user.slice/user-1000.slice/user@1000.service", 1000), 1000u);
    EXPECT_EQ(CaptureScope::cgroupOwner("user.slice/user-1000.slice", 0), 1000u);
    EXPECT_EQ(CaptureScope::cgroupOwner("user.slice/user-1000.slice/session-3.scope", 0), 1000u);
    EXPECT_EQ(CaptureScope::cgroupOwner("system.slice/cron.service", 0), 0u);
    EXPECT_EQ(CaptureScope::cgroupOwner("user.slice/user-x.slice", 0), 0u);
    EXPECT_EQ(CaptureScope::cgroupOwner("vq", 4242), 4242u);
}

// Whom a run captures for and serves, from its flags and SUDO_UID, with the accounts every
// Debian system has (root, nobody).
TEST(CaptureScope, WhomARunWorksFor) {
    struct Case {
        const char* name;
        CaptureScope::Request request;
        std::vector<uid_t> captured, served;
        std::string sole; // the sole account's name, if any
        std::string refusal;
    };
    const Case cases[] = {
        {"root with nobody to work for", {}, {}, {}, "", CaptureScope::noUserMessage},
        {"every account", {{}, "", true}, {}, {}, "", ""},
        {"every account, over sudo", {{}, "", true, "65534"}, {}, {}, "", ""},
        {"named, serving every account", {{"nobody"}, "", true}, {65534}, {65534}, "nobody", ""},
        {"the account that ran sudo", {{}, "", false, "65534"}, {65534}, {65534}, "nobody", ""},
        {"root through sudo", {{}, "", false, "0"}, {0}, {0}, "", ""},
        {"named over sudo", {{"nobody"}, "", false, "0"}, {65534}, {65534}, "nobody", ""},
        {"by number", {{"65534"}}, {65534}, {65534}, "nobody", ""},
        {"a number no account has", {{"4242424"}}, {4242424}, {4242424}, "4242424", ""},
        {"two accounts", {{"root", "nobody", "root"}}, {0, 65534, 0}, {0, 65534}, "", ""},
        {"no such account", {{"vq-no-such-account"}}, {}, {}, "",
         "--capture-user: there is no account named 'vq-no-such-account' on this machine"},
        {"a broken SUDO_UID", {{}, "", false, "x1"}, {}, {}, "", "SUDO_UID is not a user id: x1"},
        {"no such cgroup", {{}, "vq-no-such-cgroup/x", false, "65534"}, {}, {}, "", "--capture-cgroup: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto resolved = CaptureScope::resolve(c.request);
        if (!c.refusal.empty()) {
            ASSERT_TRUE(std::holds_alternative<std::string>(resolved));
            EXPECT_EQ(std::get<std::string>(resolved).rfind(c.refusal, 0), 0u) << std::get<std::string>(resolved);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<CaptureScope>(resolved)) << std::get<std::string>(resolved);
        const auto& scope = std::get<CaptureScope>(resolved);
        EXPECT_EQ(scope.rules.users, c.captured);
        EXPECT_FALSE(scope.rules.cgroup);
        EXPECT_EQ(scope.served, c.served);
        EXPECT_EQ(scope.soleAccount ? scope.soleAccount->name : "", c.sole);
    }
}
