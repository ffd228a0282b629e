#pragma once
// QuicInitialReader finds the TLS ClientHello in the Initial packets a QUIC client sends, so the
// capture can judge a UDP 443 flow by its server name like a TCP one. It opens each Initial with
// the keys its Destination Connection ID gives, and gathers the CRYPTO frames of one connection
// across packets: a ClientHello with post-quantum key shares spans two or more packets, whose
// frames clients shuffle. Datagrams go in one at a time; each gets a verdict. No I/O and no clock
// (the caller passes the time), so tests and the fuzzer drive it directly.
// Everything it holds is bounded: connections in flight (the oldest is forgotten first), bytes per
// connection and the age of each entry. Owned by one thread (the queue reader's); not thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "VerdaquinCore/Capture/QuicCryptoAssembly.hpp"
#include "VerdaquinCore/Capture/QuicInitialKeys.hpp"
#include "VerdaquinCore/Capture/QuicLongHeader.hpp"

namespace verdaquin {

class QuicInitialReader {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    /// At most maxConnections entries of at most maxClientHelloBytes (plus one bit per byte
    /// for what has arrived) each: about 4.5 MiB with the defaults.
    struct Limits {
        /// Connections whose ClientHello is being gathered or has been read; a new one beyond
        /// this makes the reader forget the oldest.
        std::size_t maxConnections = 256;
        /// A ClientHello (or CRYPTO data) longer than this is given up on.
        std::size_t maxClientHelloBytes = 16384;
        /// An entry this old is forgotten: the client's first flight arrives within
        /// milliseconds, and one retransmission fits well inside.
        std::chrono::steady_clock::duration maxAge = std::chrono::seconds(3);
    };

    enum class Status {
        /// An Initial of a connection whose ClientHello is still incomplete: hold the packet.
        needMore,
        /// The connection's ClientHello is whole (with this packet, or already before it).
        complete,
        /// Not a QUIC Initial of version 1 or 2: let it pass.
        notInitial,
        /// An Initial we cannot read (cut short, wrong tag, forbidden frame, a ClientHello given
        /// up on, a connection being closed): let it pass.
        unreadable,
    };

    struct Verdict {
        Status status = Status::notInitial;
        /// needMore and complete: the Destination Connection ID the connection's keys come from,
        /// which names it, so that held packets can be released together.
        std::vector<std::uint8_t> connectionId;
        /// complete: the ClientHello handshake message (type 1, 3-byte length, body).
        std::vector<std::uint8_t> clientHello;
    };

    QuicInitialReader();
    explicit QuicInitialReader(Limits limits);

    /// Reads one UDP payload (the packets coalesced in it) received at `now`; `now` never goes
    /// backwards from one call to the next.
    Verdict feed(std::span<const std::uint8_t> datagram, TimePoint now);

    /// Connections held (gathering, complete or given up on).
    std::size_t connections() const { return index_.size(); }

private:
    struct Connection {
        std::string key;
        std::vector<std::uint8_t> connectionId;
        QuicInitialKeys keys;
        std::optional<std::uint64_t> largestPacketNumber;
        QuicCryptoAssembly crypto;
        TimePoint firstSeen;
    };
    using Connections = std::list<Connection>;

    /// The verdict on one Initial packet; nothing when it cannot be opened or its frames read.
    std::optional<Verdict> readInitial(std::span<const std::uint8_t> packet, const QuicLongHeader& header, TimePoint now);
    Connections::iterator remember(std::string key, const QuicLongHeader& header, const QuicInitialKeys& keys,
                                   TimePoint now);
    void forget(Connections::iterator connection);
    void forgetExpired(TimePoint now);

    Limits limits_;
    /// Oldest first: entries are only ever added at the back, with a `now` that never decreases.
    Connections connections_;
    std::unordered_map<std::string, Connections::iterator> index_;
};

} // namespace verdaquin
