#pragma once
// A local account that exists for the life of one test (useradd on creation, userdel on
// destruction), for tests of which local users the proxy serves. Needs root; error() says why the
// account could not be made. Each one made in a process gets a name of its own, so a test can
// have several.

#include <string>
#include <sys/types.h>
#include <vector>

namespace verdaquin::test {

class TemporaryUser {
public:
    TemporaryUser();
    ~TemporaryUser();
    TemporaryUser(const TemporaryUser&) = delete;
    TemporaryUser& operator=(const TemporaryUser&) = delete;

    /// Empty when the account exists.
    const std::string& error() const { return error_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    const std::string& name() const { return name_; }

    /// `argv` run as this user, with no supplementary groups.
    std::vector<std::string> as(std::vector<std::string> argv) const;

private:
    std::string name_;
    std::string error_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool created_ = false;
};

} // namespace verdaquin::test
