#pragma once
// The flows a flow source hands to TransparentProxyProvider: one outbound TCP or UDP conversation
// of a local client, seen from the middle. The provider and the flow relay need only this much
// of a flow; the Linux flow source implements it over redirected sockets and the tests over
// memory.
//
// Threads: a flow's operations may be called from any thread; their completions run on the
// flow's own threads. Within one direction a caller has at most one read (or write) outstanding.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/system/error_code.hpp>

namespace verdaquin {

/// Where a flow goes: a host text (a name or an address literal, IPv6 without brackets) and a
/// port text, as the flow source reports them.
struct FlowEndpoint {
    std::string hostname;
    std::string port;
    friend bool operator==(const FlowEndpoint&, const FlowEndpoint&) = default;
};

class AppProxyFlow {
public:
    using Completion = std::function<void(boost::system::error_code)>;

    virtual ~AppProxyFlow() = default;

    /// Opens the flow (no local endpoint); the completion reports the outcome.
    virtual void open(Completion completion) = 0;
    /// No more data will be read from the client.
    virtual void closeRead() = 0;
    /// No more data will be written to the client (it sees the end of the stream).
    virtual void closeWrite() = 0;
    /// The host name the client asked for, when the flow source knows it.
    virtual std::optional<std::string> remoteHostname() const = 0;
};

class TCPFlow : public AppProxyFlow {
public:
    /// Data read (empty or absent at the end of the stream) or the read's error.
    using ReadCompletion = std::function<void(std::optional<std::string> data, boost::system::error_code)>;

    /// The destination, when it is a host endpoint (address or name and a port).
    virtual std::optional<FlowEndpoint> remoteEndpoint() const = 0;
    /// Reads the next block the client sent, whatever its size.
    virtual void readData(ReadCompletion completion) = 0;
    /// Writes bytes to the client.
    virtual void write(std::string data, Completion completion) = 0;
};

class UDPFlow : public AppProxyFlow {};

} // namespace verdaquin
