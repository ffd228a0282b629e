#pragma once
// RulesStore: the rule set in force. Starts from the cached copy on disk when it is usable and
// from the built-in default otherwise, and refreshes from the routing proxy's rules endpoint with
// conditional requests (ETag). Thread-safe: event loops read snapshots on every CONNECT and
// request; a refresh swaps the whole set (and its entity tag) in one locked step.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "VerdaquinCore/HTTPClient/HTTPSession.hpp"
#include "VerdaquinCore/Rules/AgentRules.hpp"

namespace verdaquin {

class RulesStore {
public:
    /// `cacheURL`: the cached rules file; `endpoint`: the rules URL; `session`: the client used
    /// for refreshes. Never fails: unusable cache files fall back to the built-in rules.
    RulesStore(std::filesystem::path cacheURL, std::string endpoint, std::shared_ptr<HTTPSession> session);

    /// Snapshot of the rule set in force (shared storage, no deep copy).
    std::shared_ptr<const AgentRules> current() const;
    bool covers(std::string_view host) const;
    RuleDecision decide(std::string_view host, std::string_view path, std::string_view method) const;

    /// Asks the routing proxy for newer rules and installs them when valid. Never throws; may be
    /// awaited from any executor.
    boost::asio::awaitable<void> refresh();

    const std::filesystem::path& cacheURL() const { return cacheURL_; }
    const std::filesystem::path& etagURL() const { return etagURL_; }
    const std::string& endpoint() const { return endpoint_; }

private:
    std::filesystem::path cacheURL_;
    std::filesystem::path etagURL_;
    std::string endpoint_;
    std::shared_ptr<HTTPSession> session_;
    mutable std::mutex lock_;
    std::shared_ptr<const AgentRules> rules_;
    std::optional<std::string> etag_;
};

} // namespace verdaquin
