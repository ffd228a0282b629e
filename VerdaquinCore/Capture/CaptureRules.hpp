#pragma once
// Which outbound connections the capture redirects to the engine's capture listeners: by default
// TCP to port 443 on any IPv4 or IPv6 address. NftablesCapture turns them into nftables rules.
// (UDP to port 443 is QuicCapture's, in a chain of its own.)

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

struct CaptureRules {
    std::vector<NetworkRule> networks;

    /// TCP to port 443, IPv4 then IPv6, every address, outbound.
    static CaptureRules standard() {
        using P = NetworkRule::Protocol;
        return {{{"0.0.0.0", "443", 0, P::tcp}, {"::", "443", 0, P::tcp}}};
    }
};

} // namespace verdaquin
