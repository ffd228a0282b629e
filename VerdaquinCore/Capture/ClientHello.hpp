#pragma once
// ClientHello: what a TLS client's first flight says before any answer: the server name it asked
// for (so a flow known only by its address can be judged by host like any other) and the
// application protocols it offers with ALPN (so the front door can tell a client that cannot
// speak HTTP/1.1, which interception cannot serve, before it answers the handshake). Pure (no
// I/O); fed the whole buffer read so far, again after every read. Any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace verdaquin {

struct ClientHello {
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
    /// The protocols of the ALPN extension, in the client's order, byte for byte as sent; empty
    /// when the hello offers none, or when the extension is malformed (an empty name, a length
    /// running past the list), which the TLS handshake itself refuses. Nothing while needMore.
    std::vector<std::string> protocols;

    /// A buffer this large without a complete first record is given up on.
    static constexpr std::size_t maxBufferedBytes = 16384;

    /// Reads the first TLS record of `buffer`: a handshake record holding a client hello whose
    /// server-name extension has a host-name entry. The name must be made of ASCII letters,
    /// digits, hyphens and dots; anything else (a space, CR, LF, ":", "/", NUL, bytes above
    /// 0x7E, an empty name) gives no server name, so the name can go into a CONNECT line as is.
    /// Extensions are read in order up to the first one that runs past its block: what comes
    /// after it is not looked at.
    static ClientHello read(std::string_view buffer);

    /// The client offers application protocols, none of them "http/1.1": interception, which
    /// speaks HTTP/1.1 only, cannot serve it.
    bool offersOnlyOtherProtocols() const;

    friend bool operator==(const ClientHello&, const ClientHello&) = default;
};

} // namespace verdaquin
