#pragma once
// LoopbackOnlyNetwork: moves the calling thread into a network namespace of its own in which only
// the loopback interface exists (brought up here), and back to the namespace it was in when
// destroyed. For tests of clients that must reach covered hosts through the proxy alone: in such
// a namespace a client that goes around the proxy finds no name server and no route, and fails,
// instead of reaching out of the machine and passing by luck.
//
// A network namespace belongs to a thread: sockets, threads and child processes take the one of
// the thread that makes them. So the test's main thread must make this before it starts any
// server thread, proxy child or client, or opens any socket: as the first base class of a
// fixture, ahead of the fixture's members (which gtest builds before the fixture's own body).
// Needs root (CAP_SYS_ADMIN); when it cannot be made, active() is false and error() says why.

#include <string>

namespace verdaquin::test {

class LoopbackOnlyNetwork {
public:
    LoopbackOnlyNetwork();
    ~LoopbackOnlyNetwork();
    LoopbackOnlyNetwork(const LoopbackOnlyNetwork&) = delete;
    LoopbackOnlyNetwork& operator=(const LoopbackOnlyNetwork&) = delete;

    /// Whether the calling thread is in the new namespace.
    bool active() const { return active_; }
    /// Why the namespace could not be made; empty when active().
    const std::string& error() const { return error_; }

private:
    /// The namespace the thread was in before, to return to.
    int previous_ = -1;
    bool active_ = false;
    std::string error_;
};

} // namespace verdaquin::test
