#include "VerdaquinCore/InterceptEngine/ConnectionTransports.hpp"

#include "VerdaquinCore/Support/Text.hpp"

namespace verdaquin {

std::pair<std::string, std::uint16_t> ConnectionTransports::connectAddress(const std::string& host,
                                                                            std::uint16_t port) const {
    for (const auto& c : connectTo)
        if (c.port == port && asciiEqualsIgnoringCase(c.host, host)) return {c.address, c.addressPort};
    return {host, port};
}

} // namespace verdaquin
