#pragma once
// ClientHelloServerName: finds the server name a TLS client asked for in the first bytes of a
// flow known only by its address, so that the flow can be judged by host like any other. Pure
// (no I/O); fed the whole buffer read so far, again after every read. Any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace verdaquin {

struct ClientHelloServerName {
    enum class Status {
        /// The first TLS record is not complete yet.
        needMore,
        /// The first record is complete (or not a handshake record) and names no usable host.
        noServerName,
        /// `serverName` holds the host name of the server-name extension.
        serverName,
    };

    Status status = Status::needMore;
    std::string serverName;

    /// A buffer this large without a complete first record is given up on.
    static constexpr std::size_t maxBufferedBytes = 16384;

    /// Reads the first TLS record of `buffer`: a handshake record holding a client hello whose
    /// server-name extension has a host-name entry. The name must be made of ASCII letters,
    /// digits, hyphens and dots; anything else (a space, CR, LF, ":", "/", NUL, bytes above
    /// 0x7E, an empty name) gives no server name, so the name can go into a CONNECT line as is.
    static ClientHelloServerName read(std::string_view buffer);

    friend bool operator==(const ClientHelloServerName&, const ClientHelloServerName&) = default;
};

} // namespace verdaquin
