#include "tests/support/TemporaryUser.hpp"

#include <atomic>
#include <pwd.h>
#include <unistd.h>

#include "tests/support/ChildProcess.hpp"

namespace verdaquin::test {

namespace {
std::atomic<int> accountsMade{0};
}

TemporaryUser::TemporaryUser() : name_("vq-other-" + std::to_string(::getpid())) {
    if (const int earlier = accountsMade++; earlier > 0) name_ += "-" + std::to_string(earlier);
    const auto r = runCommand({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name_});
    if (r.exitCode != 0) {
        error_ = "useradd failed: " + r.errors;
        return;
    }
    created_ = true;
    if (const passwd* entry = ::getpwnam(name_.c_str())) {
        uid_ = entry->pw_uid;
        gid_ = entry->pw_gid;
    } else {
        error_ = "the new account " + name_ + " has no passwd entry";
    }
}

TemporaryUser::~TemporaryUser() {
    if (created_) runCommand({"userdel", name_});
}

std::vector<std::string> TemporaryUser::as(std::vector<std::string> argv) const {
    std::vector<std::string> wrapped = {"setpriv", "--reuid", std::to_string(uid_), "--regid", std::to_string(gid_),
                                        "--clear-groups", "--"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

} // namespace verdaquin::test
