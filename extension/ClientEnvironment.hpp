#pragma once
// ClientEnvironment: the variables that make common HTTPS clients use the proxy and trust its
// root: the proxy for everyone (HTTPS_PROXY, https_proxy), one bundle file of the system roots,
// the roots the caller trusted before and ours for every library that reads one (OpenSSL, Go and
// httpx: SSL_CERT_FILE; requests: REQUESTS_CA_BUNDLE; curl: CURL_CA_BUNDLE), Node's extra roots
// (NODE_EXTRA_CA_CERTS), Node's switch to honour the proxy variables (NODE_USE_ENV_PROXY, Node
// 22.21 and 24 on) and NODE_OPTIONS requiring our preload for the Node clients that still ignore
// them. NO_PROXY is left as the caller has it. Pure; any thread.

#include <string>
#include <utility>
#include <vector>

namespace verdaquin {

struct ClientEnvironment {
    using Variables = std::vector<std::pair<std::string, std::string>>;

    /// The variables, in the order `verdaquin env` prints them.
    static Variables variables(const std::string& proxyURL, const std::string& bundlePath,
                               const std::string& nodeExtraPath, const std::string& nodeOptions);

    /// The variables whose CA files `variables` replaces; what they named is kept in the new files.
    static constexpr const char* caVariables[] = {"SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE",
                                                  "NODE_EXTRA_CA_CERTS"};

    /// One "export NAME='VALUE'" line per variable, values quoted for POSIX shells.
    static std::string shellExports(const Variables& variables);

    /// `value` in single quotes, with each single quote written as '\''.
    static std::string shellQuoted(const std::string& value);
};

} // namespace verdaquin
