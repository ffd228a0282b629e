#include "VerdaquinCore/Capture/QuicFlowJudge.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "VerdaquinCore/Capture/QuicLongHeader.hpp"
#include "VerdaquinCore/HTTPClient/ErrorDescription.hpp"
#include "VerdaquinCore/Support/Log.hpp"

namespace verdaquin {

namespace {

// Names a connection as the reader does: its version and the Destination Connection ID of the
// client's first packets (Initial and 0-RTT). Nothing for a datagram that does not start with one.
std::optional<std::string> connectionOf(std::span<const std::uint8_t> payload, QuicLongHeader::Type& type) {
    const auto header = QuicLongHeader::read(payload);
    if (header.status != QuicLongHeader::Status::readable ||
        (header.type != QuicLongHeader::Type::initial && header.type != QuicLongHeader::Type::zeroRTT))
        return std::nullopt;
    type = header.type;
    std::string key(1, header.version == QuicVersion::v2 ? '2' : '1');
    key.append(header.destinationConnectionId.begin(), header.destinationConnectionId.end());
    return key;
}

} // namespace

QuicFlowJudge::QuicFlowJudge(Limits limits, ServerNameOf serverNameOf, ShouldClose shouldClose)
    : limits_(limits)
    , serverNameOf_(std::move(serverNameOf))
    , shouldClose_(std::move(shouldClose))
    , reader_(limits.reader) {
    limits_.maxHeldPackets = std::max<std::size_t>(limits_.maxHeldPackets, 1);
    limits_.maxLoggedHosts = std::max<std::size_t>(limits_.maxLoggedHosts, 1);
    limits_.maxClosedConnections = std::max<std::size_t>(limits_.maxClosedConnections, 1);
}

std::vector<QuicFlowJudge::Decision>
QuicFlowJudge::judge(std::uint32_t packetId, std::optional<std::span<const std::uint8_t>> payload,
                     TimePoint now) {
    auto decisions = expire(now);
    if (!payload) {
        decisions.push_back({packetId, Verdict::accept});
        return decisions;
    }
    auto type = QuicLongHeader::Type::retry;
    auto connection = connectionOf(*payload, type);
    if (connection && closed_.contains(*connection)) {
        decisions.push_back({packetId, Verdict::close});
        return decisions;
    }
    // Only an Initial opens or settles a connection; a 0-RTT packet of one not closed passes.
    if (type != QuicLongHeader::Type::initial) connection.reset();
    const auto read = reader_.feed(*payload, now);
    switch (read.status) {
    case QuicInitialReader::Status::needMore:
        if (connection) {
            hold(*connection, packetId, now, decisions);
            return decisions;
        }
        break;
    case QuicInitialReader::Status::complete: {
        const Verdict verdict = verdictFor(read.clientHello);
        if (connection) {
            settle(*connection, verdict, decisions);
            if (verdict == Verdict::close) rememberClosed(*connection, now);
        }
        decisions.push_back({packetId, verdict});
        return decisions;
    }
    case QuicInitialReader::Status::notInitial:
    case QuicInitialReader::Status::unreadable:
        // A connection given up on (too long, inconsistent, being closed) lets its held packets go.
        if (connection) settle(*connection, Verdict::accept, decisions);
        break;
    }
    decisions.push_back({packetId, Verdict::accept});
    return decisions;
}

std::vector<QuicFlowJudge::Decision> QuicFlowJudge::expire(TimePoint now) {
    forgetClosedBefore(now);
    std::vector<Decision> decisions;
    while (!held_.empty() && now - held_.front().heldAt >= limits_.holdTime) {
        decisions.push_back({held_.front().packetId, Verdict::accept});
        held_.pop_front();
    }
    return decisions;
}

std::optional<QuicFlowJudge::TimePoint> QuicFlowJudge::nextExpiry() const {
    if (held_.empty()) return std::nullopt;
    return held_.front().heldAt + limits_.holdTime;
}

std::vector<QuicFlowJudge::Decision> QuicFlowJudge::releaseAll() {
    std::vector<Decision> decisions;
    for (const auto& packet : held_)
        decisions.push_back({packet.packetId, Verdict::accept});
    held_.clear();
    return decisions;
}

QuicFlowJudge::Verdict QuicFlowJudge::verdictFor(std::span<const std::uint8_t> clientHello) {
    try {
        const auto host = serverNameOf_(clientHello);
        if (!host || !shouldClose_(*host)) return Verdict::accept;
        logClosedOnce(*host);
        return Verdict::close;
    } catch (...) {
        // The rules could not be asked: the datagram passes, as it would with no reader at all.
        log::provider().warn("QUIC datagram let through: its host could not be judged ({})",
                             describeError(std::current_exception()));
        return Verdict::accept;
    }
}

void QuicFlowJudge::settle(const std::string& connection, Verdict verdict, std::vector<Decision>& out) {
    std::erase_if(held_, [&](const Held& packet) {
        if (packet.connection != connection) return false;
        out.push_back({packet.packetId, verdict});
        return true;
    });
}

void QuicFlowJudge::hold(std::string connection, std::uint32_t packetId, TimePoint now,
                         std::vector<Decision>& out) {
    if (held_.size() >= limits_.maxHeldPackets) {
        out.push_back({held_.front().packetId, Verdict::accept});
        held_.pop_front();
    }
    held_.push_back({std::move(connection), packetId, now});
}

void QuicFlowJudge::rememberClosed(const std::string& connection, TimePoint now) {
    if (!closed_.insert(connection).second) return;
    closedOrder_.emplace_back(connection, now);
    if (closedOrder_.size() > limits_.maxClosedConnections) {
        closed_.erase(closedOrder_.front().first);
        closedOrder_.pop_front();
    }
}

void QuicFlowJudge::forgetClosedBefore(TimePoint now) {
    while (!closedOrder_.empty() && now - closedOrder_.front().second >= limits_.closedFor) {
        closed_.erase(closedOrder_.front().first);
        closedOrder_.pop_front();
    }
}

void QuicFlowJudge::logClosedOnce(const std::string& host) {
    if (!logged_.insert(host).second) return;
    loggedOrder_.push_back(host);
    if (loggedOrder_.size() > limits_.maxLoggedHosts) {
        logged_.erase(loggedOrder_.front());
        loggedOrder_.pop_front();
    }
    log::provider().info("closed QUIC to {} so the client uses TCP", host);
}

} // namespace verdaquin
