#include "VerdaquinCore/Rules/RulesStore.hpp"

#include <system_error>

#include "VerdaquinCore/HTTPClient/ErrorDescription.hpp"
#include "VerdaquinCore/Support/Files.hpp"
#include "VerdaquinCore/Support/Log.hpp"
#include "VerdaquinCore/Support/Text.hpp"

namespace verdaquin {

RulesStore::RulesStore(std::filesystem::path cacheURL, std::string endpoint, std::shared_ptr<HTTPSession> session)
    : cacheURL_(std::move(cacheURL))
    , etagURL_(cacheURL_.string() + ".etag")
    , endpoint_(std::move(endpoint))
    , session_(std::move(session)) {
    if (auto cached = readFile(cacheURL_)) {
        try {
            auto decoded = AgentRules::decode(*cached);
            if (!decoded.hosts.empty()) {
                rules_ = std::make_shared<const AgentRules>(std::move(decoded));
                if (auto tag = readFile(etagURL_)) etag_ = std::string(trimmed(*tag, " \t\r\n\v\f"));
            }
        } catch (const std::exception&) {
            // Not a rule document: the built-in rules serve, and the ETag file is ignored so the
            // first refresh is unconditional.
        }
    }
    if (!rules_) rules_ = std::make_shared<const AgentRules>(AgentRules::embeddedDefault());
}

std::shared_ptr<const AgentRules> RulesStore::current() const {
    std::lock_guard<std::mutex> guard(lock_);
    return rules_;
}

bool RulesStore::covers(std::string_view host) const { return current()->covers(host); }

RuleDecision RulesStore::decide(std::string_view host, std::string_view path, std::string_view method) const {
    return current()->decide(host, path, method);
}

boost::asio::awaitable<void> RulesStore::refresh() {
    HTTPRequest request;
    request.method = "GET";
    request.url = endpoint_;
    request.idleLimit = std::chrono::seconds(15);
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (etag_) request.headers.emplace_back("If-None-Match", *etag_);
    }

    HTTPResponse response;
    try {
        response = co_await session_->send(std::move(request));
    } catch (const std::exception& e) {
        log::rules().info("rules refresh failed: {}", describeError(e));
        co_return;
    }

    if (response.status == 304) co_return;
    if (response.status != 200) {
        log::rules().info("rules refresh: HTTP {}", response.status);
        co_return;
    }

    AgentRules decoded;
    try {
        decoded = AgentRules::decode(response.body);
    } catch (const std::exception& e) {
        log::rules().info("rules refresh failed: {}", describeError(e));
        co_return;
    }
    if (decoded.hosts.empty()) co_return;

    std::optional<std::string> newTag = headerValue(response.headers, "ETag");
    {
        std::lock_guard<std::mutex> guard(lock_);
        rules_ = std::make_shared<const AgentRules>(std::move(decoded));
        etag_ = newTag;
    }

    // The new rules are in force whatever happens to the files; the next start uses whatever
    // they then hold.
    try {
        std::error_code ec;
        // The cache lives in the state directory, which also holds the root's key and the session.
        if (cacheURL_.has_parent_path()) createDirectories(cacheURL_.parent_path(), 0700);
        writeFileAtomically(cacheURL_, response.body);
        if (newTag)
            writeFileAtomically(etagURL_, *newTag);
        else
            std::filesystem::remove(etagURL_, ec);
    } catch (const std::exception&) {
    }
}

} // namespace verdaquin
