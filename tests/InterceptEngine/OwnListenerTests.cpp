// Which dialled addresses are the engine's own listener: every spelling that reaches it is
// caught, on a specific address and on a wildcard, and nothing else is.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VerdaquinCore/InterceptEngine/OwnListener.hpp"

using namespace verdaquin;
namespace ip = boost::asio::ip;

namespace {

ip::tcp::endpoint at(const std::string& address, std::uint16_t port) { return {ip::make_address(address), port}; }

} // namespace

TEST(OwnListener, CatchesEverySpellingOfTheListenerAndNothingElse) {
    const std::vector<ip::address> machine = {ip::make_address("127.0.0.1"), ip::make_address("192.0.2.2"),
                                              ip::make_address("::1"), ip::make_address("fd00::2"),
                                              ip::make_address("fe80::fc:ff:fe00:1%1")};
    struct Case {
        const char* listening;
        const char* target;
        std::uint16_t targetPort;
        bool own;
    };
    const Case cases[] = {
        // On loopback.
        {"127.0.0.1", "127.0.0.1", 8743, true},
        {"127.0.0.1", "::1", 8743, true},
        {"127.0.0.1", "0.0.0.0", 8743, true},
        {"127.0.0.1", "::", 8743, true},
        {"127.0.0.1", "::ffff:127.0.0.1", 8743, true},
        {"127.0.0.1", "127.0.0.1", 8744, false}, // another port: another server
        {"127.0.0.1", "192.0.2.2", 8743, false}, // the machine's address, which this listener is not on
        {"127.0.0.1", "192.0.2.9", 8743, false},
        // On one address of the machine.
        {"192.0.2.2", "192.0.2.2", 8743, true},
        {"192.0.2.2", "::ffff:192.0.2.2", 8743, true},
        {"192.0.2.2", "127.0.0.1", 8743, true}, // loopback is refused whatever the listener
        {"192.0.2.2", "fd00::2", 8743, false},
        // On a wildcard: every address of the machine.
        {"0.0.0.0", "192.0.2.2", 8743, true},
        {"0.0.0.0", "fd00::2", 8743, true},
        {"0.0.0.0", "fe80::fc:ff:fe00:1", 8743, true}, // whatever the interface scope
        {"0.0.0.0", "127.0.0.1", 8743, true},
        {"0.0.0.0", "192.0.2.9", 8743, false}, // another machine
        {"0.0.0.0", "192.0.2.2", 443, false},
        {"::", "::ffff:192.0.2.2", 8743, true},
        {"::", "fd00::2", 8743, true},
        {"::", "2001:db8::1", 8743, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " port " + std::to_string(c.targetPort) + " with the listener on " +
                     c.listening);
        EXPECT_EQ(OwnListener::matches(at(c.target, c.targetPort), at(c.listening, 8743), machine), c.own);
    }
}

TEST(OwnListener, LooksAtThisMachinesAddressesWhenListeningOnAWildcard) {
    const auto addresses = OwnListener::localAddresses();
    ASSERT_FALSE(addresses.empty());
    const OwnListener wildcard(at("0.0.0.0", 8743));
    const OwnListener loopback(at("127.0.0.1", 8743));
    for (const auto& address : addresses) {
        SCOPED_TRACE(address.to_string());
        EXPECT_TRUE(wildcard.matches({address, 8743}));
        EXPECT_FALSE(wildcard.matches({address, 8744}));
        if (!address.is_loopback()) {
            EXPECT_FALSE(loopback.matches({address, 8743}));
        }
    }
    // Before the engine has a listener, nothing is its own.
    EXPECT_FALSE(OwnListener().matches(at("127.0.0.1", 8743)));
}
