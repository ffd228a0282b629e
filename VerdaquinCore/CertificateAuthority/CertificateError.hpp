#pragma once
// A key or certificate could not be generated, encoded, signed or put into a TLS context.
// Thrown by the CertificateAuthority; file errors stay std::system_error.

#include <stdexcept>

namespace verdaquin {

struct CertificateError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace verdaquin
