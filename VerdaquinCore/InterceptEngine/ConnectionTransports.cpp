#include "VerdaquinCore/InterceptEngine/ConnectionTransports.hpp"

#include "VerdaquinCore/Support/Text.hpp"

namespace verdaquin {

std::pair<std::string, std::uint16_t> ConnectionTransports::connectAddress(const std::string& host,
                                                                            std::uint16_t port) const {
    return ConnectTo::target(connectTo, host, port);
}

} // namespace verdaquin
