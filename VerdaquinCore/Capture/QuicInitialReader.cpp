#include "VerdaquinCore/Capture/QuicInitialReader.hpp"

#include <algorithm>
#include <iterator>

#include "VerdaquinCore/Capture/QuicInitialFrames.hpp"
#include "VerdaquinCore/Capture/QuicPacketProtection.hpp"

namespace verdaquin {

namespace {

// One connection per version and Destination Connection ID: the same ID under the other
// version gives other keys.
std::string connectionKey(const QuicLongHeader& header) {
    std::string key(1, header.version == QuicVersion::v2 ? '2' : '1');
    key.append(header.destinationConnectionId.begin(), header.destinationConnectionId.end());
    return key;
}

QuicInitialReader::Verdict verdictOf(QuicInitialReader::Status status) {
    QuicInitialReader::Verdict verdict;
    verdict.status = status;
    return verdict;
}

} // namespace

QuicInitialReader::QuicInitialReader() : QuicInitialReader(Limits{}) {}

QuicInitialReader::QuicInitialReader(Limits limits) : limits_(limits) {
    limits_.maxConnections = std::max<std::size_t>(limits_.maxConnections, 1);
}

QuicInitialReader::Verdict QuicInitialReader::feed(std::span<const std::uint8_t> datagram, TimePoint now) {
    forgetExpired(now);
    const auto first = QuicLongHeader::read(datagram);
    if (first.status == QuicLongHeader::Status::malformed) return verdictOf(Status::unreadable);
    // Coalesced packets go in order of encryption level (RFC 9000 12.2), so a datagram that
    // holds an Initial starts with it.
    if (first.status != QuicLongHeader::Status::readable || first.type != QuicLongHeader::Type::initial)
        return verdictOf(Status::notInitial);

    // Every Initial in the datagram is read; the last one that could be gives the verdict.
    // Anything after the last packet that parses (padding some clients add after the packets,
    // a short-header packet) is not ours to read.
    Verdict verdict = verdictOf(Status::unreadable);
    auto rest = datagram;
    while (!rest.empty()) {
        const auto header = QuicLongHeader::read(rest);
        if (header.status != QuicLongHeader::Status::readable || header.type == QuicLongHeader::Type::retry) break;
        if (header.type == QuicLongHeader::Type::initial) {
            if (auto read = readInitial(rest.first(header.packetSize), header, now)) verdict = std::move(*read);
        }
        rest = rest.subspan(header.packetSize);
    }
    return verdict;
}

std::optional<QuicInitialReader::Verdict> QuicInitialReader::readInitial(std::span<const std::uint8_t> packet,
                                                                        const QuicLongHeader& header, TimePoint now) {
    std::string key = connectionKey(header);
    const auto found = index_.find(key);
    const bool known = found != index_.end();
    const QuicInitialKeys keys =
        known ? found->second->keys : QuicInitialKeys::forClient(header.version, header.destinationConnectionId);
    const auto opened = unprotectQuicPacket(packet, header.packetNumberOffset, keys,
                                            known ? found->second->largestPacketNumber : std::nullopt);
    if (!opened) return std::nullopt;
    const auto frames = QuicInitialFrames::read(opened->frames);
    if (!frames) return std::nullopt;
    if (frames->connectionClose) {
        if (known) forget(found->second);
        return verdictOf(Status::unreadable);
    }

    const auto connection = known ? found->second : remember(std::move(key), header, keys, now);
    connection->largestPacketNumber = std::max(connection->largestPacketNumber.value_or(0), opened->packetNumber);
    for (const auto& crypto : frames->crypto) connection->crypto.add(crypto.offset, crypto.data);

    Verdict verdict;
    switch (connection->crypto.status()) {
    case QuicCryptoAssembly::Status::needMore:
        verdict.status = Status::needMore;
        break;
    case QuicCryptoAssembly::Status::complete:
        verdict.status = Status::complete;
        verdict.clientHello.assign(connection->crypto.clientHello().begin(), connection->crypto.clientHello().end());
        break;
    case QuicCryptoAssembly::Status::tooLarge:
    case QuicCryptoAssembly::Status::notClientHello:
    case QuicCryptoAssembly::Status::inconsistent:
        // Kept, so that the connection's later packets pass at once instead of being held again.
        return verdictOf(Status::unreadable);
    }
    verdict.connectionId = connection->connectionId;
    return verdict;
}

QuicInitialReader::Connections::iterator QuicInitialReader::remember(std::string key, const QuicLongHeader& header,
                                                                     const QuicInitialKeys& keys, TimePoint now) {
    if (index_.size() >= limits_.maxConnections) forget(connections_.begin());
    connections_.push_back(Connection{key,
                                      {header.destinationConnectionId.begin(), header.destinationConnectionId.end()},
                                      keys,
                                      std::nullopt,
                                      QuicCryptoAssembly(limits_.maxClientHelloBytes),
                                      now});
    const auto connection = std::prev(connections_.end());
    index_.emplace(std::move(key), connection);
    return connection;
}

void QuicInitialReader::forget(Connections::iterator connection) {
    index_.erase(connection->key);
    connections_.erase(connection);
}

void QuicInitialReader::forgetExpired(TimePoint now) {
    while (!connections_.empty() && now - connections_.front().firstSeen >= limits_.maxAge) forget(connections_.begin());
}

} // namespace verdaquin
