#pragma once
// The built-in service endpoints of this deployment: the routing proxy and the platform account
// service. Pure constants; callable from any thread.

#include <boost/url/url.hpp>
#include <iosfwd>
#include <string_view>

namespace verdaquin {

namespace Endpoints {

/// Host name of the production platform account service.
inline constexpr std::string_view productionPlatformHost = "platform.verdaquin.ai";
/// Host name of the staging platform account service.
inline constexpr std::string_view stagingPlatformHost = "platform.staging.verdaquin.ai";
/// The user-defaults key name under which the app may keep a platform host setting. Nothing in
/// this program reads it; it is part of the shared vocabulary with the app.
inline constexpr std::string_view platformHostDefaultsKey = "VerdaquinPlatformHost";

/// Base URL of the routing proxy: HTTPS, its host, no path. Built once.
const boost::urls::url& proxy();
/// The routing proxy's rules endpoint: `proxy()` with path "/_/rules". Built once.
const boost::urls::url& rules();
/// The production platform's base URL (HTTPS, no path); also the base of APIBase::fromRegion.
boost::urls::url platform();

} // namespace Endpoints

/// Prints the built-in endpoints, one "NAME VALUE" line each (proxy, rules,
/// productionPlatformHost, stagingPlatformHost, platform). Returns the process exit code (0).
int printEndpoints(std::ostream& out);

} // namespace verdaquin
