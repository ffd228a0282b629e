#pragma once
// LiveUpstreams: the upstream transport over HTTPSession. Each request runs on the HTTP session
// its caller hands it (that of the event loop it is awaited on), so the transfer, its body
// stream and the client connection share one thread, and it has that session's idle limit.
// Holds no mutable state of its own.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VerdaquinCore/Account/TokenProvider.hpp"
#include "VerdaquinCore/Upstream/Upstreams.hpp"

namespace verdaquin {

class LiveUpstreams : public Upstreams {
public:
    LiveUpstreams(std::string proxyBase, std::shared_ptr<TokenProvider> tokens);

    boost::asio::awaitable<UpstreamResponse> sendViaRoutingProxy(std::shared_ptr<const UpstreamRequest> request,
                                                        UpstreamCall call) override;
    boost::asio::awaitable<UpstreamResponse> sendDirect(std::shared_ptr<const UpstreamRequest> request,
                                                        UpstreamCall call) override;

    /// Sends the request to `url` with `extraHeaders` replacing any client header of the same
    /// name; client Host, Content-Length, Accept-Encoding and hop-by-hop headers are never sent,
    /// and "Accept-Encoding: identity" is. Throws URLError.
    boost::asio::awaitable<UpstreamResponse> perform(std::string url, std::shared_ptr<const UpstreamRequest> request,
                                                     HTTPHeaders extraHeaders, std::shared_ptr<HTTPSession> http);

    /// The routing proxy's URL for a request: the base (one trailing "/" dropped), "/", the
    /// lower-cased host, then the path and query.
    static std::string routingURL(std::string_view proxyBase, std::string_view host, std::string_view path);
    /// 32 lower-case hexadecimal digits from the secure random source.
    static std::string makeRequestId();

private:
    std::string proxyBase_;
    std::shared_ptr<TokenProvider> tokens_;
};

} // namespace verdaquin
