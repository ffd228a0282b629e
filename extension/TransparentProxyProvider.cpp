#include "extension/TransparentProxyProvider.hpp"

#include <charconv>

#include <boost/asio/post.hpp>

#include "VerdaquinCore/HTTPClient/ErrorDescription.hpp"
#include "VerdaquinCore/Support/Log.hpp"
#include "VerdaquinCore/InterceptEngine/ClientHello.hpp"

namespace verdaquin {

namespace asio = boost::asio;

namespace {

bool isPort443(const std::string& text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value == 443;
}

void closeBoth(AppProxyFlow& flow) {
    flow.closeRead();
    flow.closeWrite();
}

} // namespace

std::shared_ptr<TransparentProxyProvider> TransparentProxyProvider::create(Options options) {
    return std::shared_ptr<TransparentProxyProvider>(new TransparentProxyProvider(std::move(options)));
}

TransparentProxyProvider::TransparentProxyProvider(Options options) : options_(std::move(options)) {}

TransparentProxyProvider::~TransparentProxyProvider() { tasks_.join(); }

FlowRelayContext TransparentProxyProvider::relayContext() const {
    FlowRelayContext context;
    context.owner = weak_from_this();
    context.connectTimeout = options_.connectTimeout;
    return context;
}

std::shared_ptr<InterceptEngine> TransparentProxyProvider::currentOrNewEngine() {
    // Built under the lock: flow decisions wait while the engine is being built.
    std::lock_guard<std::mutex> guard(lock_);
    if (engine_) return engine_;
    try {
        if (!options_.makeEngine) throw std::runtime_error("no engine factory");
        engine_ = options_.makeEngine();
    } catch (const std::exception& e) {
        log::provider().error("engine could not be created: {}", describeError(e));
        return nullptr;
    }
    return engine_;
}

std::optional<int> TransparentProxyProvider::enginePort() const {
    std::lock_guard<std::mutex> guard(lock_);
    return enginePort_;
}

std::pair<std::shared_ptr<InterceptEngine>, std::optional<int>> TransparentProxyProvider::engineAndPort() const {
    std::lock_guard<std::mutex> guard(lock_);
    return {engine_, enginePort_};
}

bool TransparentProxyProvider::intercepts(const std::string& host) const {
    auto [engine, port] = engineAndPort();
    return engine && port && engine->shouldIntercept(host);
}

void TransparentProxyProvider::startProxy(std::function<void(std::optional<std::string> error)> completion) {
    asio::post(tasks_, [this, completion = std::move(completion)] {
        std::optional<std::string> startFailure;
        if (auto engine = currentOrNewEngine()) {
            try {
                const int port = engine->start();
                std::lock_guard<std::mutex> guard(lock_);
                engine_ = engine;
                enginePort_ = port;
                // The engine itself has just logged "engine listening on 127.0.0.1:<port>".
            } catch (const std::exception& e) {
                startFailure = describeError(e);
            }
        } else {
            startFailure = "no engine";
        }
        if (startFailure) log::provider().error("engine failed to start: {}", *startFailure);

        std::optional<std::string> settingsError;
        if (options_.applySettings) settingsError = options_.applySettings(TransparentProxyNetworkSettings::standard());
        if (settingsError) log::provider().error("setTunnelNetworkSettings failed: {}", *settingsError);
        if (completion) completion(settingsError);
    });
}

void TransparentProxyProvider::stopProxy(std::function<void()> completion) {
    asio::post(tasks_, [this, completion = std::move(completion)] {
        std::shared_ptr<InterceptEngine> engine;
        {
            std::lock_guard<std::mutex> guard(lock_);
            engine = std::move(engine_);
            engine_.reset();
            enginePort_.reset();
        }
        if (engine) engine->stop();
        if (completion) completion();
    });
}

bool TransparentProxyProvider::handleNewFlow(std::shared_ptr<AppProxyFlow> flow) {
    auto tcp = std::dynamic_pointer_cast<TCPFlow>(flow);
    if (!tcp) return false;
    const auto endpoint = tcp->remoteEndpoint();
    if (!endpoint || !isPort443(endpoint->port)) return false;

    const auto hostname = tcp->remoteHostname();
    if (!hostname) {
        // Known only by address: the client hello's server name decides.
        std::weak_ptr<TransparentProxyProvider> weak = weak_from_this();
        tcp->open([weak, tcp, endpoint = *endpoint](boost::system::error_code ec) {
            if (weak.expired()) return;
            if (ec) return closeBoth(*tcp);
            readForServerName(weak, tcp, endpoint, std::make_shared<std::string>());
        });
        return true;
    }

    auto [engine, port] = engineAndPort();
    if (!engine || !port || !engine->shouldIntercept(*hostname)) return false;
    FlowRelay::startEngineRelay(relayContext(), std::move(tcp), *endpoint, *hostname, *port, false, {});
    return true;
}

void TransparentProxyProvider::readForServerName(std::weak_ptr<TransparentProxyProvider> weak,
                                                 std::shared_ptr<TCPFlow> flow, FlowEndpoint remoteEndpoint,
                                                 std::shared_ptr<std::string> buffer) {
    flow->readData([weak, flow, remoteEndpoint = std::move(remoteEndpoint),
                    buffer](std::optional<std::string> data, boost::system::error_code ec) mutable {
        auto self = weak.lock();
        if (!self) return;
        if (ec || !data || data->empty()) return closeBoth(*flow);
        buffer->append(*data);

        const auto hello = ClientHello::read(*buffer);
        using Status = ClientHello::Status;
        if (hello.status == Status::needMore && buffer->size() < ClientHello::maxBufferedBytes)
            return readForServerName(weak, flow, std::move(remoteEndpoint), buffer);

        if (hello.status == Status::serverName) {
            auto [engine, port] = self->engineAndPort();
            if (engine && port && engine->shouldIntercept(hello.serverName)) {
                log::provider().debug("flow to {} names {}: through the engine", remoteEndpoint.hostname,
                                      hello.serverName);
                return FlowRelay::startEngineRelay(self->relayContext(), flow, std::move(remoteEndpoint),
                                                   hello.serverName, *port, true, std::move(*buffer));
            }
            log::provider().debug("flow to {} names {}: direct", remoteEndpoint.hostname, hello.serverName);
        } else {
            log::provider().debug("flow to {} names no server ({} bytes read): direct", remoteEndpoint.hostname,
                                  buffer->size());
        }
        FlowRelay::startDirectRelay(self->relayContext(), flow, std::move(remoteEndpoint), true, std::move(*buffer));
    });
}

bool TransparentProxyProvider::handleNewUDPFlow(std::shared_ptr<UDPFlow> flow, FlowEndpoint) {
    const auto hostname = flow->remoteHostname();
    if (!hostname || !intercepts(*hostname)) return false;
    // QUIC to an intercepted host: closed, so the client falls back to TCP, which is intercepted.
    flow->open([flow](boost::system::error_code) { closeBoth(*flow); });
    return true;
}

const ProviderMessageHandler& TransparentProxyProvider::messageHandler() {
    std::call_once(messageHandlerOnce_, [this] {
        std::weak_ptr<TransparentProxyProvider> weak = weak_from_this();
        messageHandler_ = std::make_unique<ProviderMessageHandler>([weak]() -> std::shared_ptr<ProviderEngine> {
            auto self = weak.lock();
            return self ? self->currentOrNewEngine() : nullptr;
        });
    });
    return *messageHandler_;
}

void TransparentProxyProvider::handleAppMessage(std::string message,
                                                std::function<void(std::optional<std::string>)> completion) {
    asio::post(tasks_, [this, message = std::move(message), completion = std::move(completion)] {
        std::string answer = messageHandler().handle(message);
        if (completion) completion(std::move(answer));
    });
}

} // namespace verdaquin
