#pragma once
// TransparentProxyProvider: owns the engine, starts it on a loopback port, asks its flow source
// for the outbound port-443 flows, takes or declines each flow, and hands taken flows to the
// flow relay, which carries them through the engine or straight to their destination. It also
// answers control messages through ProviderMessageHandler, so every host mode (explicit proxy
// or transparent capture) answers the same messages the same way.
//
// Threads: every member may be called from any thread. `lock` guards the engine and its port;
// flow decisions read both under it and ask the engine afterwards. Start, stop and messages run
// on a small task pool of the provider's own; relays run on the shared relay threads. Create it
// with create() (continuations hold weak references) and keep it until the stop has completed
// and no caller sends messages any more.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "VerdaquinCore/InterceptEngine/InterceptEngine.hpp"
#include "VerdaquinCore/Messaging/ProviderMessageHandler.hpp"
#include "extension/AppProxyFlow.hpp"
#include "extension/FlowRelay.hpp"
#include "extension/TransparentProxyNetworkSettings.hpp"

namespace verdaquin {

class TransparentProxyProvider : public std::enable_shared_from_this<TransparentProxyProvider> {
public:
    /// Builds the engine (not started); throws what its construction threw.
    using EngineFactory = std::function<std::shared_ptr<InterceptEngine>()>;
    /// Applies the network settings; answers the failure's description, or nothing.
    using SettingsApplier = std::function<std::optional<std::string>(const TransparentProxyNetworkSettings&)>;

    struct Options {
        EngineFactory makeEngine;
        /// None: there is no flow source (explicit-proxy mode); applying always succeeds.
        SettingsApplier applySettings;
        std::chrono::milliseconds connectTimeout = ProxyConnection::defaultConnectTimeout;
    };

    static std::shared_ptr<TransparentProxyProvider> create(Options options);
    /// Waits for running tasks; relays still running stop at their next step.
    ~TransparentProxyProvider();
    TransparentProxyProvider(const TransparentProxyProvider&) = delete;
    TransparentProxyProvider& operator=(const TransparentProxyProvider&) = delete;

    /// Starts the engine (a failure is logged and the start goes on), then applies the network
    /// settings; the completion gets the settings' failure or nothing.
    void startProxy(std::function<void(std::optional<std::string> error)> completion);
    /// Stops and forgets the engine, then calls the completion.
    void stopProxy(std::function<void()> completion);
    /// Whether the provider takes the TCP flow (then relayed by the provider).
    bool handleNewFlow(std::shared_ptr<AppProxyFlow> flow);
    /// Whether the provider takes the UDP flow (then closed at once).
    bool handleNewUDPFlow(std::shared_ptr<UDPFlow> flow, FlowEndpoint initialRemoteEndpoint);
    /// Answers a control message; the completion (when given) gets the answer's bytes.
    void handleAppMessage(std::string message, std::function<void(std::optional<std::string>)> completion);

    /// The engine, created now if there is none yet; nothing when creating it failed.
    std::shared_ptr<InterceptEngine> currentOrNewEngine();
    /// The engine's loopback port while this provider has it started.
    std::optional<int> enginePort() const;
    /// What the relays run with (flow sources relay flows they keep with it too).
    FlowRelayContext relayContext() const;

private:
    explicit TransparentProxyProvider(Options options);
    std::pair<std::shared_ptr<InterceptEngine>, std::optional<int>> engineAndPort() const;
    /// Whether the running engine intercepts `host`.
    bool intercepts(const std::string& host) const;
    const ProviderMessageHandler& messageHandler();
    static void readForServerName(std::weak_ptr<TransparentProxyProvider> weak, std::shared_ptr<TCPFlow> flow,
                                  FlowEndpoint remoteEndpoint, std::shared_ptr<std::string> buffer);

    Options options_;
    mutable std::mutex lock_; // guards engine_ and enginePort_
    std::shared_ptr<InterceptEngine> engine_;
    std::optional<int> enginePort_;

    std::once_flag messageHandlerOnce_;
    std::unique_ptr<ProviderMessageHandler> messageHandler_;

    boost::asio::thread_pool tasks_{4};
};

} // namespace verdaquin
