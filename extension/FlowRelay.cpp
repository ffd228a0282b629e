#include "extension/FlowRelay.hpp"

#include <charconv>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "VerdaquinCore/Support/Log.hpp"

namespace verdaquin {

namespace {

constexpr std::string_view headEnd = "\r\n\r\n";

void closeBoth(TCPFlow& flow) {
    flow.closeRead();
    flow.closeWrite();
}

// Server to client: one block received, then written, then the next.
void pumpServerToClient(FlowRelayContext context, std::shared_ptr<TCPFlow> flow,
                        std::shared_ptr<ProxyConnection> connection) {
    connection->receive(FlowRelay::receiveLimit, [context, flow, connection](std::string data, bool complete,
                                                                            boost::system::error_code ec) {
        if (context.owner.expired()) return;
        if (data.empty()) {
            if (complete || ec) {
                flow->closeWrite();
                connection->cancel();
                return;
            }
            return pumpServerToClient(context, flow, connection);
        }
        flow->write(std::move(data), [context, flow, connection](boost::system::error_code writeError) {
            if (context.owner.expired()) return;
            if (writeError) return connection->cancel();
            pumpServerToClient(context, flow, connection);
        });
    });
}

// Client to server: one block read, then sent, then the next.
void pumpClientToServer(FlowRelayContext context, std::shared_ptr<TCPFlow> flow,
                        std::shared_ptr<ProxyConnection> connection) {
    flow->readData([context, flow, connection](std::optional<std::string> data, boost::system::error_code ec) {
        if (context.owner.expired()) return;
        if (ec || !data || data->empty()) return connection->cancel();
        connection->send(std::move(*data), [context, flow, connection](boost::system::error_code sendError) {
            if (context.owner.expired()) return;
            if (sendError) return flow->closeRead();
            pumpClientToServer(context, flow, connection);
        });
    });
}

// Opens the flow when it is not open yet, then starts the pumps; a flow that cannot be opened
// ends the relay.
void openThenPump(FlowRelayContext context, std::shared_ptr<TCPFlow> flow, std::shared_ptr<ProxyConnection> connection,
                  bool isOpen, std::string leftover, std::string initialBytes) {
    if (isOpen) return FlowRelay::startPumps(context, std::move(flow), std::move(connection), std::move(leftover),
                                             std::move(initialBytes));
    flow->open([context, flow, connection, leftover = std::move(leftover),
                initialBytes = std::move(initialBytes)](boost::system::error_code ec) mutable {
        if (context.owner.expired()) return;
        if (ec) {
            log::provider().debug("flow to {} could not be opened: {}", connection->host(), ec.message());
            connection->cancel();
            return closeBoth(*flow);
        }
        FlowRelay::startPumps(context, flow, connection, std::move(leftover), std::move(initialBytes));
    });
}

struct EngineRelay : std::enable_shared_from_this<EngineRelay> {
    FlowRelayContext context;
    std::shared_ptr<TCPFlow> flow;
    FlowEndpoint remoteEndpoint;
    std::string hostname;
    bool isOpen = false;
    std::string initialBytes;
    std::shared_ptr<ProxyConnection> connection;
    std::string answer;

    void start(int enginePort) {
        connection = ProxyConnection::create(context.executor, context.engineAddress, enginePort, context.connectTimeout);
        connection->start([self = shared_from_this()](boost::system::error_code ec) {
            if (self->context.owner.expired()) return;
            if (ec) return self->fallback("engine unreachable: " + ec.message());
            self->connection->send(FlowRelay::connectRequest(self->hostname), [self](boost::system::error_code sendError) {
                if (self->context.owner.expired()) return;
                if (sendError) return self->fallback("CONNECT not sent: " + sendError.message());
                self->receiveAnswer();
            });
        });
    }

    void receiveAnswer() {
        connection->receive(FlowRelay::receiveLimit, [self = shared_from_this()](std::string data, bool complete,
                                                                                boost::system::error_code ec) {
            if (self->context.owner.expired()) return;
            if (data.empty()) {
                if (complete || ec) return self->fallback("engine closed before answering");
                return self->receiveAnswer();
            }
            // Only the newly arrived bytes (and the three before them) can complete the head.
            const std::size_t from = self->answer.size() >= 3 ? self->answer.size() - 3 : 0;
            self->answer += data;
            const auto end = self->answer.find(headEnd, from);
            if (end == std::string::npos) return self->receiveAnswer();
            if (!FlowRelay::acceptsConnect(std::string_view(self->answer).substr(0, end)))
                return self->fallback("engine refused the CONNECT");
            std::string leftover = self->answer.substr(end + headEnd.size());
            self->answer.clear();
            openThenPump(self->context, self->flow, self->connection, self->isOpen, std::move(leftover),
                         std::move(self->initialBytes));
        });
    }

    void fallback(const std::string& why) {
        log::provider().debug("relaying {} directly: {}", hostname, why);
        connection->cancel();
        FlowRelay::startDirectRelay(context, std::move(flow), std::move(remoteEndpoint), isOpen, std::move(initialBytes));
    }
};

std::optional<long> decimal(std::string_view text) {
    long value = 0;
    if (text.empty()) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.front() == '-') return std::nullopt;
    return value;
}

} // namespace

boost::asio::any_io_executor sharedRelayExecutor() {
    static auto* pool = new boost::asio::thread_pool(2); // intentionally never destroyed
    return pool->get_executor();
}

std::string FlowRelay::connectRequest(std::string_view host) {
    std::string request = "CONNECT ";
    request.append(host);
    request += ":443 HTTP/1.1\r\n\r\n";
    return request;
}

bool FlowRelay::acceptsConnect(std::string_view head) {
    // Bytes that are not UTF-8 would become replacement characters: never spaces or digits, so
    // they change neither the cuts nor the number.
    const std::string_view statusLine = head.substr(0, head.find("\r\n"));
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    while (pos < statusLine.size() && pieces.size() < 2) {
        const std::size_t start = statusLine.find_first_not_of(' ', pos);
        if (start == std::string_view::npos) break;
        const std::size_t stop = std::min(statusLine.find(' ', start), statusLine.size());
        pieces.push_back(statusLine.substr(start, stop - start));
        pos = stop;
    }
    if (pieces.size() < 2) return false;
    const auto status = decimal(pieces[1]);
    return status && *status >= 200 && *status <= 299;
}

void FlowRelay::startEngineRelay(const FlowRelayContext& context, std::shared_ptr<TCPFlow> flow,
                                 FlowEndpoint remoteEndpoint, std::string hostname, int enginePort, bool isOpen,
                                 std::string initialBytes) {
    auto relay = std::make_shared<EngineRelay>();
    relay->context = context;
    relay->flow = std::move(flow);
    relay->remoteEndpoint = std::move(remoteEndpoint);
    relay->hostname = std::move(hostname);
    relay->isOpen = isOpen;
    relay->initialBytes = std::move(initialBytes);
    relay->start(enginePort);
}

void FlowRelay::startDirectRelay(const FlowRelayContext& context, std::shared_ptr<TCPFlow> flow,
                                 FlowEndpoint remoteEndpoint, bool isOpen, std::string initialBytes) {
    const auto port = decimal(remoteEndpoint.port);
    if (!port) return closeBoth(*flow);
    auto connection = ProxyConnection::create(context.executor, remoteEndpoint.hostname, *port, context.connectTimeout);
    connection->start([context, flow = std::move(flow), connection, isOpen,
                       initialBytes = std::move(initialBytes)](boost::system::error_code ec) mutable {
        if (context.owner.expired()) return;
        if (ec) {
            log::provider().debug("direct connection to {}:{} failed: {}", connection->host(), connection->port(),
                                  ec.message());
            connection->cancel();
            return closeBoth(*flow);
        }
        openThenPump(context, std::move(flow), connection, isOpen, {}, std::move(initialBytes));
    });
}

void FlowRelay::startPumps(const FlowRelayContext& context, std::shared_ptr<TCPFlow> flow,
                           std::shared_ptr<ProxyConnection> connection, std::string leftover,
                           std::string initialBytes) {
    if (leftover.empty()) {
        pumpServerToClient(context, flow, connection);
    } else {
        flow->write(std::move(leftover), [context, flow, connection](boost::system::error_code ec) {
            if (context.owner.expired()) return;
            if (ec) {
                connection->cancel();
                return flow->closeRead();
            }
            pumpServerToClient(context, flow, connection);
        });
    }
    if (initialBytes.empty()) {
        pumpClientToServer(context, flow, connection);
    } else {
        connection->send(std::move(initialBytes), [context, flow, connection](boost::system::error_code ec) {
            if (context.owner.expired()) return;
            if (ec) {
                connection->cancel();
                return flow->closeWrite();
            }
            pumpClientToServer(context, flow, connection);
        });
    }
}

} // namespace verdaquin
