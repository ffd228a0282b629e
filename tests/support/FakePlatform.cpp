#include "tests/support/FakePlatform.hpp"

#include "VerdaquinCore/Support/Json.hpp"

namespace verdaquin::test {

namespace {

Response json(int status, std::string body) {
    Response r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The string member `key` of a JSON object body, if the body is one and has it.
std::optional<std::string> bodyMember(const std::string& body, const char* key) {
    try {
        const Json doc = parseJSON(body);
        if (doc.is_object() && doc.contains(key) && doc[key].is_string()) return doc[key].get<std::string>();
    } catch (const JSONDecodeError&) {
    }
    return std::nullopt;
}

} // namespace

FakePlatform::FakePlatform(std::vector<std::string> hosts)
    : hosts_(std::move(hosts))
    , caFile_((dir_.path() / "platform-ca.pem").string())
    , server_(ca_.serverContext(hosts_), [this](const RecordedRequest& r) { return handle(r); }) {
    ca_.writeCA(caFile_);
}

FakePlatform::~FakePlatform() {
    stop();
}

void FakePlatform::stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    released_.notify_all();
    server_.stop();
}

HTTPSessionConfiguration FakePlatform::sessionConfiguration() const {
    HTTPSessionConfiguration configuration;
    configuration.extraCAFiles = {caFile_};
    for (const auto& host : hosts_)
        configuration.connectTo.push_back(server_.connectTo(host, 443));
    return configuration;
}

void FakePlatform::addTransferToken(const std::string& transferToken, const std::string& refreshCredential,
                                    const std::string& email) {
    std::lock_guard<std::mutex> guard(mutex_);
    transfers_[transferToken] = Transfer{refreshCredential, email};
}

void FakePlatform::addRefreshCredential(const std::string& refreshCredential) {
    std::lock_guard<std::mutex> guard(mutex_);
    refreshCredentials_.insert(refreshCredential);
}

void FakePlatform::setTokenLifetimeJSON(std::optional<std::string> json) {
    std::lock_guard<std::mutex> guard(mutex_);
    lifetimeJSON_ = std::move(json);
}

void FakePlatform::setWalletBody(std::string json) {
    std::lock_guard<std::mutex> guard(mutex_);
    walletBody_ = std::move(json);
}

void FakePlatform::overrideAnswer(Endpoint endpoint, Response response) {
    std::lock_guard<std::mutex> guard(mutex_);
    overrides_[endpoint] = std::move(response);
}

void FakePlatform::clearOverride(Endpoint endpoint) {
    std::lock_guard<std::mutex> guard(mutex_);
    overrides_.erase(endpoint);
}

void FakePlatform::holdTokenAnswers() {
    std::lock_guard<std::mutex> guard(mutex_);
    holding_ = true;
}

void FakePlatform::releaseTokenAnswers() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        holding_ = false;
    }
    released_.notify_all();
}

std::size_t FakePlatform::count(Endpoint endpoint) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = counts_.find(endpoint);
    return it == counts_.end() ? 0 : it->second;
}

FakePlatform::Endpoint FakePlatform::endpointOf(const std::string& method, const std::string& target) {
    if (target.rfind("/api/", 0) != 0) return Endpoint::other;
    if (method == "POST" && endsWith(target, "/auth/device/ai-proxy-credential"))
        return Endpoint::credentialExchange;
    if (method == "POST" && endsWith(target, "/v1/ai-proxy/token")) return Endpoint::token;
    if (method == "GET" && endsWith(target, "/v1/ai-proxy/wallet")) return Endpoint::wallet;
    return Endpoint::other;
}

Response FakePlatform::handle(const RecordedRequest& request) {
    const Endpoint endpoint = endpointOf(request.method, request.target);
    std::unique_lock<std::mutex> lock(mutex_);
    ++counts_[endpoint];
    if (endpoint == Endpoint::token) released_.wait(lock, [&] { return !holding_ || stopping_; });
    if (auto it = overrides_.find(endpoint); it != overrides_.end()) return it->second;
    switch (endpoint) {
    case Endpoint::credentialExchange:
        return exchange(request);
    case Endpoint::token:
        return token(request);
    case Endpoint::wallet:
        return wallet(request);
    case Endpoint::other:
        break;
    }
    return json(404, R"({"error":"not_found"})");
}

Response FakePlatform::exchange(const RecordedRequest& request) {
    const auto transferToken = bodyMember(request.body, "transferToken");
    if (!transferToken) return json(400, R"({"error":"invalid_request","message":"transferToken required"})");
    auto it = transfers_.find(*transferToken);
    if (it == transfers_.end()) return json(410, R"({"error":"transfer_token_used"})");
    Json answer = {{"refreshCredential", it->second.refreshCredential}, {"userEmail", it->second.email}};
    refreshCredentials_.insert(it->second.refreshCredential);
    transfers_.erase(it);
    return json(200, answer.dump());
}

Response FakePlatform::token(const RecordedRequest& request) {
    const auto credential = bodyMember(request.body, "refreshCredential");
    if (!credential || !refreshCredentials_.count(*credential))
        return json(401, R"({"error":"invalid_credential","message":"unknown device"})");
    const std::string issued = "access-" + std::to_string(++tokensIssued_);
    issuedTokens_.insert(issued);
    std::string body = R"({"token":")" + issued + "\"";
    if (lifetimeJSON_) body += R"(,"expiresIn":)" + *lifetimeJSON_;
    return json(200, body + "}");
}

Response FakePlatform::wallet(const RecordedRequest& request) {
    const auto authorization = request.header("Authorization");
    const std::string prefix = "Bearer ";
    if (!authorization || authorization->rfind(prefix, 0) != 0 ||
        !issuedTokens_.count(authorization->substr(prefix.size())))
        return json(401, R"({"error":"invalid_token"})");
    return json(200, walletBody_);
}

} // namespace verdaquin::test
