#include "extension/QuicClosing.hpp"

#include <span>
#include <string_view>

#include "VerdaquinCore/Capture/ClientHello.hpp"
#include "VerdaquinCore/InterceptEngine/InterceptEngine.hpp"

namespace verdaquin {

namespace {

// The server name of a ClientHello handshake message carried in QUIC's CRYPTO frames: the same
// reader as for TCP, given the message in the TLS record it would travel in over TCP.
std::optional<std::string> serverNameOf(std::span<const std::uint8_t> message) {
    if (message.size() + 5 > ClientHello::maxBufferedBytes || message.size() > 0xffff) return std::nullopt;
    std::string record = {0x16, 0x03, 0x01, static_cast<char>(message.size() >> 8),
                          static_cast<char>(message.size() & 0xff)};
    record.append(reinterpret_cast<const char*>(message.data()), message.size());
    const auto hello = ClientHello::read(record);
    if (hello.status != ClientHello::Status::serverName) return std::nullopt;
    return hello.serverName;
}

} // namespace

std::uint16_t QuicClosing::defaultQueueNumber(const std::string& table) {
    constexpr std::uint16_t base = 8743;
    if (table == NftablesCapture::tableName) return base;
    std::uint32_t hash = 2166136261u;
    for (const char c : table)
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    return static_cast<std::uint16_t>(base + 1 + hash % 1024);
}

std::unique_ptr<QuicCapture> QuicClosing::start(boost::asio::io_context& loop, NftablesCapture& capture,
                                                const NftablesCapture::Scope& scope, const std::string& closeBy,
                                                std::optional<std::uint16_t> queueNumber,
                                                std::weak_ptr<InterceptEngine> engine) {
    if (closeBy == off) return nullptr;
    QuicCapture::Settings settings;
    settings.table = capture.table();
    settings.ownMark = capture.mark();
    settings.users = scope.users;
    if (scope.cgroup) settings.cgroup = QuicCapture::Cgroup{scope.cgroup->path, scope.cgroup->level};
    settings.queue.queueNumber = queueNumber ? *queueNumber : defaultQueueNumber(capture.table());
    settings.queue.closeBy = closeBy == reject ? QuicQueue::CloseBy::reject : QuicQueue::CloseBy::drop;
    auto quic = std::make_unique<QuicCapture>(
        loop, std::move(settings), [&capture](const std::string& commands) { return capture.apply(commands); },
        serverNameOf,
        [engine = std::move(engine)](const std::string& host) {
            const auto current = engine.lock();
            return current && current->shouldIntercept(host);
        });
    quic->start();
    return quic;
}

std::string QuicClosing::bannerLine(const QuicCapture* quic, const std::string& closeBy) {
    if (!quic) return "UDP is not touched (--close-quic off): QUIC to covered hosts is not intercepted.";
    if (quic->rules() == QuicCapture::Rules::none)
        return "QUIC (UDP 443) could not be closed (see the log): clients that use it are not intercepted.";
    return "QUIC (UDP 443) to covered hosts is " + std::string(closeBy == reject ? "refused" : "dropped") +
           ", so those clients use TCP;\n  other UDP and other ports are not touched.";
}

} // namespace verdaquin
