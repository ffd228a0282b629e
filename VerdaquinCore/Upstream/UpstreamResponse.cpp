#include "VerdaquinCore/Support/Url.hpp"
#include "VerdaquinCore/Upstream/Upstreams.hpp"

namespace verdaquin {

bool UpstreamResponse::isUnauthenticated() const {
    if (status != 401) return false;
    for (const auto& [name, value] : headers)
        if (asciiEqualsIgnoringCase(name, "x-verdaquin-error") &&
            asciiEqualsIgnoringCase(value, "unauthenticated"))
            return true;
    return false;
}

} // namespace verdaquin
