#pragma once
// SHA-256 over bytes that arrive in pieces, for tests that move bodies too large to keep:
// both ends hash what they send or receive and compare the digests.

#include <memory>
#include <string>
#include <string_view>

namespace verdaquin::test {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    /// The digest of everything given so far, in lower-case hex; the hash starts over.
    std::string hex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

} // namespace verdaquin::test
