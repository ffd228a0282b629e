#pragma once
// The files the `verdaquin` commands keep beside the engine's own in the state directory, named
// once. Pure; any thread.

#include <filesystem>
#include <string_view>

namespace verdaquin::HostFiles {

/// The system roots plus our root, for clients that read one bundle file (SSL_CERT_FILE, ...).
inline constexpr std::string_view caBundle = "ca-bundle.pem";
/// Written by a running `verdaquin run`: where it listens, its mode, its process id and start.
inline constexpr std::string_view runInfo = "run.json";
/// A running `verdaquin run` answers host queries (counters, uptime) here.
inline constexpr std::string_view hostSocket = "host.sock";
/// Present while a `verdaquin sign-in` waits for its approval link.
inline constexpr std::string_view signInPending = "sign-in.pending";
/// Where `verdaquin sign-in --approval LINK` leaves the link for the waiting sign-in.
inline constexpr std::string_view signInApproval = "sign-in.approval";

/// The system's bundle of trusted roots on Debian.
inline constexpr std::string_view systemBundle = "/etc/ssl/certs/ca-certificates.crt";

inline std::filesystem::path in(const std::filesystem::path& stateDirectory, std::string_view name) {
    return stateDirectory / name;
}

} // namespace verdaquin::HostFiles
