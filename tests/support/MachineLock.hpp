#pragma once
// A lock shared by every test process on the machine, for tests that change machine-wide state
// (the system trust store, files under /etc) and would otherwise see each other's changes when
// ctest runs them side by side. Held from construction to destruction; waits for the holder.

#include <string>

namespace verdaquin::test {

class MachineLock {
public:
    /// `name` picks the lock: tests that change the same state name the same lock.
    explicit MachineLock(const std::string& name);
    ~MachineLock();
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

private:
    int fd_ = -1;
};

} // namespace verdaquin::test
