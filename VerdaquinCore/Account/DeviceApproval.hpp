#pragma once
// DeviceApproval: what a completed browser sign-in hands the app (the one-time transfer token,
// the API base the platform named, the region); the input of the device credential exchange.
// Kept in memory only. A plain value; any thread.

#include <boost/url/url.hpp>
#include <string>

namespace verdaquin {

struct DeviceApproval {
    std::string transferToken;
    boost::urls::url apiBase;
    std::string region;

    friend bool operator==(const DeviceApproval& a, const DeviceApproval& b) {
        return a.transferToken == b.transferToken && a.apiBase.buffer() == b.apiBase.buffer() &&
               a.region == b.region;
    }
};

} // namespace verdaquin
