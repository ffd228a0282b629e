#include "VerdaquinCore/Account/Endpoints.hpp"

#include "VerdaquinCore/Support/Url.hpp"

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

namespace verdaquin {

namespace {

// The constants below are compiled in; one that does not parse is a programming error, and
// carrying on with a wrong endpoint would be worse than stopping.
boost::urls::url mustParse(const std::string& text) {
    auto url = parseAbsoluteURL(text);
    if (!url) {
        std::fprintf(stderr, "built-in endpoint does not parse: %s\n", text.c_str());
        std::abort();
    }
    return *url;
}

constexpr std::string_view routingProxyBase = "https://router.verdaquin.ai";

} // namespace

namespace Endpoints {

const boost::urls::url& proxy() {
    static const boost::urls::url url = mustParse(std::string(routingProxyBase));
    return url;
}

const boost::urls::url& rules() {
    static const boost::urls::url url = mustParse(appendingPath(proxy().buffer(), "_/rules"));
    return url;
}

boost::urls::url platform() {
    return mustParse("https://" + std::string(productionPlatformHost));
}

} // namespace Endpoints

int printEndpoints(std::ostream& out) {
    out << "proxy " << Endpoints::proxy().buffer() << '\n';
    out << "rules " << Endpoints::rules().buffer() << '\n';
    out << "productionPlatformHost " << Endpoints::productionPlatformHost << '\n';
    out << "stagingPlatformHost " << Endpoints::stagingPlatformHost << '\n';
    out << "platform " << Endpoints::platform().buffer() << '\n';
    return 0;
}

} // namespace verdaquin
