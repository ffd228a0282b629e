#pragma once
// ProviderMessageHandler: turns one control message into its answer. Checks the protocol
// version, decodes the request, drives the engine through ProviderEngine and encodes the
// response; every problem becomes an `error` answer with a fixed text, so the sender always gets
// a well-formed answer and never an engine error's own wording.
//
// Threads: handle() may run on several threads at once but blocks its caller for as long as the
// engine operation takes (a rules refresh waits for the fetch), so call it from a thread of its
// own, never from one of the engine's event loops.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "VerdaquinCore/Messaging/ProviderEngine.hpp"
#include "VerdaquinCore/Messaging/ProviderResponse.hpp"
#include "VerdaquinCore/Messaging/ProviderRequest.hpp"

namespace verdaquin {

class ProviderMessageHandler {
public:
    /// Supplies the engine to talk to, or null when there is none; called once per request, on
    /// the handling thread. A supplier that throws counts as supplying none.
    using EngineSupplier = std::function<std::shared_ptr<ProviderEngine>()>;

    /// The answer when the response itself cannot be encoded (exactly these 50 bytes).
    static constexpr std::string_view encodingFailedAnswer = R"({"message":"encoding failed","type":"error","v":1})";

    explicit ProviderMessageHandler(EngineSupplier engine) : engine_(std::move(engine)) {}

    /// The answer's bytes for a message's bytes. Never throws.
    std::string handle(std::string_view message) const;
    /// The answer for a decoded request. Never throws.
    ProviderResponse handle(const ProviderRequest& request) const;

private:
    std::shared_ptr<ProviderEngine> currentEngine() const;

    EngineSupplier engine_;
};

} // namespace verdaquin
