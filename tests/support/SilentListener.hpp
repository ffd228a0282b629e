#pragma once
// SilentListener: a loopback listener whose accept queue is full, so that further connection
// attempts get no answer at all (the kernel drops their SYNs), like an origin that never
// answers. release() accepts what is queued, after which the next retried attempt connects: an
// origin that answers late. Blocking; one thread.
//
//   SilentListener silent;
//   if (!silent.isSilent()) GTEST_SKIP() << "this kernel answers beyond a full accept queue";
//   // connect-to "api.example.test:443:127.0.0.1:<silent.port()>"

#include <cstdint>
#include <string>
#include <vector>

namespace verdaquin::test {

class SilentListener {
public:
    /// On `host` (an IPv4 loopback address) and `port` (0: one the system picks).
    explicit SilentListener(const std::string& host = "127.0.0.1", std::uint16_t port = 0);
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::uint16_t port() const { return port_; }
    /// Whether one more connection attempt really goes unanswered here.
    bool isSilent();
    /// Accepts and closes every connection queued so far, making room for new ones.
    void release();
    /// Accepts the next connection, waiting up to `timeoutMs`; its descriptor (the caller closes
    /// it), or -1.
    int acceptOne(int timeoutMs);

private:
    int startConnect() const;
    int listener_ = -1;
    std::uint32_t address_ = 0; // network byte order
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

} // namespace verdaquin::test
