#pragma once
// ConnectTo: curl's --connect-to override, "HOST:PORT:ADDR:PORT": connect to ADDR:PORT whenever
// HOST:PORT is meant, keeping HOST for SNI, Host and certificate checks. A plain value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace verdaquin {

struct ConnectTo {
    std::string host;
    std::uint16_t port = 0;
    std::string address;
    std::uint16_t addressPort = 0;

    /// Parses the command-line form; nothing when it is malformed. IPv6 addresses in brackets.
    static std::optional<ConnectTo> parse(std::string_view text);
    /// The command-line form.
    std::string text() const;

    /// Where to connect for host:port: the first override for it, else host:port itself.
    static std::pair<std::string, std::uint16_t> target(const std::vector<ConnectTo>& overrides, const std::string& host,
                                                        std::uint16_t port);
};

} // namespace verdaquin
