#pragma once
// The flows the provider asks its flow source to hand over: outbound TCP and UDP to port 443 on
// any IPv4 or IPv6 address. A flow source turns these rules into its own mechanism (the Linux
// one into nftables rules).

#include <string>
#include <vector>

namespace verdaquin {

struct NetworkRule {
    enum class Protocol { tcp, udp };
    /// Remote network: an address ("0.0.0.0", "::") with the prefix length below, and a port.
    std::string remoteHost;
    std::string remotePort;
    int remotePrefix = 0;
    Protocol protocol = Protocol::tcp;
    friend bool operator==(const NetworkRule&, const NetworkRule&) = default;
};

struct TransparentProxyNetworkSettings {
    std::string tunnelRemoteAddress = "127.0.0.1";
    std::vector<NetworkRule> includedNetworkRules;

    /// The provider's settings: TCP and UDP to port 443, IPv4 then IPv6, every address, outbound.
    static TransparentProxyNetworkSettings standard() {
        using P = NetworkRule::Protocol;
        return {"127.0.0.1",
                {{"0.0.0.0", "443", 0, P::tcp},
                 {"0.0.0.0", "443", 0, P::udp},
                 {"::", "443", 0, P::tcp},
                 {"::", "443", 0, P::udp}}};
    }
};

} // namespace verdaquin
