#include "VerdaquinCore/InterceptEngine/RefusedLeaves.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/error.hpp>

namespace verdaquin {

bool RefusedLeaves::firstRefusal(const std::string& host, const std::string& program) {
    std::lock_guard guard(lock_);
    // An unknown program is usually one whose socket was gone before it could be named (a
    // command-line tool closes right after its alert): once the host has been warned about, it
    // adds nothing.
    if (program.empty()) {
        const auto at = seen_.lower_bound({host, std::string()});
        if (at != seen_.end() && at->first == host) return false;
    }
    if (seen_.contains({host, program})) return false;
    if (seen_.size() >= limit_) seen_.clear();
    seen_.emplace(host, program);
    return true;
}

std::size_t RefusedLeaves::size() const {
    std::lock_guard guard(lock_);
    return seen_.size();
}

std::optional<std::string_view> RefusedLeaves::refusalAlert(const boost::system::error_code& handshakeError) {
    if (handshakeError.category() != boost::asio::error::get_ssl_category()) return std::nullopt;
    // OpenSSL reports an alert it received as reason SSL_AD_REASON_OFFSET + the alert's number.
    const int reason = ERR_GET_REASON(static_cast<unsigned long>(handshakeError.value()));
    switch (reason - SSL_AD_REASON_OFFSET) {
    case SSL_AD_UNKNOWN_CA: return "unknown CA";
    case SSL_AD_BAD_CERTIFICATE: return "bad certificate";
    case SSL_AD_CERTIFICATE_UNKNOWN: return "certificate unknown";
    case SSL_AD_UNSUPPORTED_CERTIFICATE: return "unsupported certificate";
    case SSL_AD_CERTIFICATE_EXPIRED: return "certificate expired";
    case SSL_AD_CERTIFICATE_REVOKED: return "certificate revoked";
    default: return std::nullopt;
    }
}

} // namespace verdaquin
