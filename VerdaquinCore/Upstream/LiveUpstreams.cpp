#include "VerdaquinCore/Upstream/LiveUpstreams.hpp"

#include <string_view>

#include "VerdaquinCore/HTTP/HopByHopHeaders.hpp"
#include "VerdaquinCore/Support/Random.hpp"
#include "VerdaquinCore/Support/Url.hpp"
#include "VerdaquinCore/Upstream/RoutingHeaders.hpp"

namespace verdaquin {

namespace {

// Names never copied from the client request: those describing one hop, and those the client
// library sets itself for the upstream hop.
bool isWithheldRequestHeader(std::string_view name) {
    return isHopByHopHeader(name) || asciiEqualsIgnoringCase(name, "host") ||
           asciiEqualsIgnoringCase(name, "content-length") ||
           asciiEqualsIgnoringCase(name, "accept-encoding");
}

void setReplacing(HTTPHeaders& headers, std::string name, std::string value) {
    std::erase_if(headers, [&](const auto& h) { return asciiEqualsIgnoringCase(h.first, name); });
    headers.emplace_back(std::move(name), std::move(value));
}

} // namespace

LiveUpstreams::LiveUpstreams(std::string proxyBase, std::shared_ptr<TokenProvider> tokens)
    : proxyBase_(std::move(proxyBase))
    , tokens_(std::move(tokens)) {}

std::string LiveUpstreams::routingURL(std::string_view proxyBase, std::string_view host, std::string_view path) {
    if (!proxyBase.empty() && proxyBase.back() == '/') proxyBase.remove_suffix(1);
    std::string url(proxyBase);
    url += '/';
    url += asciiLowercase(host);
    url += path;
    return url;
}

std::string LiveUpstreams::makeRequestId() { return hexEncode(randomBytes(16)); }

boost::asio::awaitable<UpstreamResponse> LiveUpstreams::sendDirect(std::shared_ptr<const UpstreamRequest> request,
                                                                   UpstreamCall call) {
    std::string url;
    url.reserve(8 + request->host.size() + request->path.size());
    url.append("https://").append(request->host).append(request->path);
    if (!isAbsoluteURL(url)) throw URLError(URLError::badURL);
    HTTPHeaders none;
    co_return co_await perform(std::move(url), std::move(request), std::move(none), std::move(call.http));
}

boost::asio::awaitable<UpstreamResponse> LiveUpstreams::sendViaRoutingProxy(std::shared_ptr<const UpstreamRequest> request,
                                                                   UpstreamCall call) {
    // Without a session nothing goes to the routing proxy. What goes to the origin instead is
    // reported as such, so the caller neither counts it as routed nor resends it there.
    if (!call.session) {
        std::exception_ptr failure;
        UpstreamResponse direct;
        try {
            direct = co_await sendDirect(std::move(request), std::move(call));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) throw DirectSendFailure(failure);
        co_return direct;
    }

    const DeviceSession session = *call.session;
    const std::string token = co_await tokens_->validToken(session);
    std::string url = routingURL(proxyBase_, request->host, request->path);
    if (!isAbsoluteURL(url)) throw URLError(URLError::badURL);
    const std::string requestId = makeRequestId();

    // Arguments are built in statements of their own: g++ 12 mishandles temporaries passed by
    // value inside a co_await expression.
    HTTPHeaders firstHeaders = routingHeaders::forRequest(requestId, token);
    std::shared_ptr<HTTPSession> firstHTTP = call.http;
    UpstreamResponse first = co_await perform(url, request, std::move(firstHeaders), std::move(firstHTTP));
    first.route = UpstreamRoute::routingProxy;
    if (!first.isUnauthenticated()) co_return first;

    // The proxy refused the token: one forced refresh, one resend with the same request id.
    first.body.reset();
    const std::string fresh = co_await tokens_->forceRefresh(session);
    HTTPHeaders resendHeaders = routingHeaders::forRequest(requestId, fresh);
    UpstreamResponse second =
        co_await perform(std::move(url), std::move(request), std::move(resendHeaders), std::move(call.http));
    second.route = UpstreamRoute::routingProxy;
    co_return second;
}

boost::asio::awaitable<UpstreamResponse> LiveUpstreams::perform(std::string url,
                                                                std::shared_ptr<const UpstreamRequest> request,
                                                                HTTPHeaders extraHeaders,
                                                                std::shared_ptr<HTTPSession> http) {
    HTTPRequest out;
    out.method = request->method;
    out.url = std::move(url);
    out.headers.reserve(request->headers.size() + extraHeaders.size() + 1);
    for (const auto& [name, value] : request->headers) {
        if (isWithheldRequestHeader(name)) continue;
        out.headers.emplace_back(name, value);
    }
    out.headers.emplace_back("Accept-Encoding", "identity"); // the client's own was withheld above
    for (auto& [name, value] : extraHeaders) setReplacing(out.headers, std::move(name), std::move(value));
    // Shared, not copied: the caller may send the same body again.
    out.body = request->body;

    std::unique_ptr<HTTPStream> stream = co_await http->stream(std::move(out));
    UpstreamResponse response;
    response.status = stream->head().status;
    response.headers = removingHopByHopHeaders(stream->head().headers);
    response.body = std::move(stream);
    co_return response;
}

} // namespace verdaquin
