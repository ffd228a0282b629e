#pragma once
// RefusedLeaves: which clients have refused our leaf certificate, so that the warning naming the
// program, the host and the fix is written once per host and program rather than once per
// connection (a client that does not trust the root retries, often many times a second). Holds
// at most `limit` pairs; past that it starts over, so an endless stream of new names costs
// bounded memory and at worst repeats a warning. Shared by every loop: one lock, held briefly.

#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <boost/system/error_code.hpp>

namespace verdaquin {

class RefusedLeaves {
public:
    explicit RefusedLeaves(std::size_t limit = 1024) : limit_(limit) {}

    /// True the first time `host` is refused by `program` (a command name); an unknown program
    /// (empty) only while the host has not been refused at all.
    bool firstRefusal(const std::string& host, const std::string& program);
    std::size_t size() const;

    /// The alert, in words ("unknown CA", "bad certificate", ...), when a failed server handshake
    /// ended because the client refused our certificate; nothing for any other failure.
    static std::optional<std::string_view> refusalAlert(const boost::system::error_code& handshakeError);

private:
    const std::size_t limit_;
    mutable std::mutex lock_;
    std::set<std::pair<std::string, std::string>> seen_;
};

} // namespace verdaquin
