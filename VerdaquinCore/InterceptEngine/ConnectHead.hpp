#pragma once
// ConnectHead reads the CONNECT preface that opens every loopback connection to the engine and
// says what the front door does next: wait, drop the connection, answer 405, or go on to the
// target (which the front door checks before it answers 200, 400 or 502). It does no I/O: the
// ConnectHandler feeds it each read. One per connection, used only on that connection's loop.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "VerdaquinCore/InterceptEngine/ConnectTarget.hpp"

namespace verdaquin {

class ConnectHead {
public:
    /// At most this many bytes are held while the head is incomplete.
    static constexpr std::size_t maxBytes = 16384;

    /// The answer to a first line that is not a CONNECT request.
    static constexpr std::string_view notAllowedResponse =
        "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    /// The answer to a complete head whose target is no place to go: a host that is no host name
    /// (canonicalHostName refuses it), a port outside the TCP range, or the proxy's own listener.
    static constexpr std::string_view badHostResponse =
        "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    /// The answer to a complete, valid head once the tunnel is there: at once for a host that is
    /// intercepted, after the origin has been reached for a splice.
    static constexpr std::string_view establishedResponse =
        "HTTP/1.1 200 Connection Established\r\n\r\n";

    enum class Status {
        /// No verdict yet: read more and feed it.
        needMore,
        /// More than maxBytes held without a valid head: close without an answer.
        tooLarge,
        /// The first line is complete and is not a CONNECT request: answer
        /// notAllowedResponse, then close.
        notConnect,
        /// A complete, valid head: `target` holds where to go.
        complete,
    };

    struct Outcome {
        Status status = Status::needMore;
        /// Present exactly when status is complete.
        std::optional<ConnectTarget> target;
    };

    /// Adds the bytes of one read and judges everything held so far. The size test comes first,
    /// so a read that takes the total past maxBytes is tooLarge even when it holds a complete head.
    /// Once a verdict other than needMore has been given, every later call repeats that status
    /// (without a target) and holds nothing more.
    Outcome feed(std::string_view bytes);

    /// The target of the head at the start of `bytes`, when `bytes` holds a complete head (up to
    /// the first CR LF CR LF) whose request line is a valid CONNECT request; nothing otherwise.
    /// `leftover` is what follows the terminator. No size limit applies here.
    static std::optional<ConnectTarget> parse(std::string_view bytes);

    /// Whether `bytes` already holds a whole first line (an LF) that is not a CONNECT request
    /// line, i.e. one that, with a single CR before its LF removed, does not begin with
    /// "CONNECT " in any letter case.
    static bool firstLineRefused(std::string_view bytes);

private:
    Outcome finish(Status status);

    std::string acc_;
    /// A complete head that turned out invalid stays invalid: its terminator cannot move.
    bool invalidHeadSeen_ = false;
    /// The first line is complete and begins with "CONNECT ": later bytes cannot change that.
    bool firstLineAccepted_ = false;
    std::optional<Status> verdict_;
};

} // namespace verdaquin
