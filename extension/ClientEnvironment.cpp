#include "extension/ClientEnvironment.hpp"

namespace verdaquin {

ClientEnvironment::Variables ClientEnvironment::variables(const std::string& proxyURL, const std::string& bundlePath,
                                                          const std::string& nodeExtraPath,
                                                          const std::string& nodeOptions) {
    return {
        {"HTTPS_PROXY", proxyURL},
        {"https_proxy", proxyURL},
        {"SSL_CERT_FILE", bundlePath},
        {"REQUESTS_CA_BUNDLE", bundlePath},
        {"CURL_CA_BUNDLE", bundlePath},
        // Node adds these to its own roots, so the added ones alone are enough (and smaller to load).
        {"NODE_EXTRA_CA_CERTS", nodeExtraPath},
        {"NODE_USE_ENV_PROXY", "1"},
        {"NODE_OPTIONS", nodeOptions},
    };
}

std::string ClientEnvironment::shellQuoted(const std::string& value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string ClientEnvironment::shellExports(const Variables& variables) {
    std::string out;
    for (const auto& [name, value] : variables) out += "export " + name + "=" + shellQuoted(value) + "\n";
    return out;
}

} // namespace verdaquin
