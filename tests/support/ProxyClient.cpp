#include "tests/support/ProxyClient.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "VerdaquinCore/Support/Url.hpp"

namespace verdaquin::test {

using SteadyClock = std::chrono::steady_clock;

std::optional<std::string> ClientResponse::header(std::string_view name) const {
    return headerValue(headers, name);
}

ProxyClient::ProxyClient(std::uint16_t proxyPort) {
    std::signal(SIGPIPE, SIG_IGN);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("ProxyClient: socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(proxyPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        throw std::runtime_error("ProxyClient: cannot connect to the proxy");
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

ProxyClient::~ProxyClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
}

void ProxyClient::close() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    closed_ = true;
}

void ProxyClient::setReceiveBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

void ProxyClient::setSendBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }

bool ProxyClient::waitFor(short events, SteadyClock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        if (left < 0) return false;
        pollfd p{fd_, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

int ProxyClient::connect(const std::string& target, std::chrono::milliseconds timeout) {
    if (!send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n", timeout)) return 0;
    auto head = readUntil("\r\n\r\n", timeout);
    if (!head || head->rfind("HTTP/1.", 0) != 0 || head->size() < 12) return 0;
    return std::atoi(head->c_str() + 9);
}

bool ProxyClient::startTLS(const std::string& serverName, const std::string& caFile, const std::string& alpn) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return false;
    if (SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) != 1) return false;
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // A server that closes without close_notify reads as an ordinary end of stream.
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return false;
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, serverName.c_str());
    SSL_set1_host(ssl_, serverName.c_str());
    if (!alpn.empty()) {
        std::string wire(1, static_cast<char>(alpn.size()));
        wire += alpn;
        SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
    }
    // Bytes already read past the CONNECT answer would belong to the TLS stream; there are none
    // unless the proxy misbehaved.
    if (!pending_.empty()) return false;
    const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
    for (;;) {
        ERR_clear_error();
        const int r = SSL_connect(ssl_);
        if (r == 1) return true;
        const int error = SSL_get_error(ssl_, r);
        if (error == SSL_ERROR_WANT_READ) {
            if (!waitFor(POLLIN, deadline)) return false;
        } else if (error == SSL_ERROR_WANT_WRITE) {
            if (!waitFor(POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
}

std::string ProxyClient::negotiatedProtocol() const {
    if (!ssl_) return {};
    const unsigned char* data = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(ssl_, &data, &length);
    return std::string(reinterpret_cast<const char*>(data), length);
}

std::string ProxyClient::peerCertificateText() const {
    if (!ssl_) return {};
    X509* certificate = SSL_get1_peer_certificate(ssl_);
    if (!certificate) return {};
    char subject[512], issuer[512];
    X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
    X509_NAME_oneline(X509_get_issuer_name(certificate), issuer, sizeof issuer);
    X509_free(certificate);
    return std::string("subject=") + subject + "\nissuer=" + issuer + "\n";
}

bool ProxyClient::send(std::string_view bytes, std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    while (!bytes.empty()) {
        if (closed_) return false;
        if (ssl_) {
            ERR_clear_error();
            const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            const int error = SSL_get_error(ssl_, n);
            if (error == SSL_ERROR_WANT_WRITE) {
                if (!waitFor(POLLOUT, deadline)) return false;
            } else if (error == SSL_ERROR_WANT_READ) {
                if (!waitFor(POLLIN, deadline)) return false;
            } else {
                return false;
            }
        } else {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (!waitFor(POLLOUT, deadline)) return false;
                continue;
            }
            return false;
        }
    }
    return true;
}

ProxyClient::ReadResult ProxyClient::fill(SteadyClock::time_point deadline, std::size_t max) {
    if (closed_) return ReadResult::closed;
    if (scratch_.size() < max) scratch_.resize(max);
    char* chunk = scratch_.data();
    for (;;) {
        if (ssl_) {
            ERR_clear_error();
            const int n = SSL_read(ssl_, chunk, static_cast<int>(max));
            if (n > 0) {
                pending_.append(chunk, static_cast<std::size_t>(n));
                return ReadResult::data;
            }
            const int error = SSL_get_error(ssl_, n);
            if (error == SSL_ERROR_WANT_READ) {
                if (!waitFor(POLLIN, deadline)) return ReadResult::timedOut;
            } else if (error == SSL_ERROR_WANT_WRITE) {
                if (!waitFor(POLLOUT, deadline)) return ReadResult::timedOut;
            } else {
                closed_ = true; // close_notify, end of stream, reset or a TLS failure
                return ReadResult::closed;
            }
        } else {
            const ssize_t n = ::recv(fd_, chunk, max, 0);
            if (n > 0) {
                pending_.append(chunk, static_cast<std::size_t>(n));
                return ReadResult::data;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (!waitFor(POLLIN, deadline)) return ReadResult::timedOut;
                continue;
            }
            closed_ = true;
            return ReadResult::closed;
        }
    }
}

ProxyClient::ReadResult ProxyClient::readSome(std::string& into, std::chrono::milliseconds timeout, std::size_t max) {
    if (pending_.empty()) {
        const ReadResult r = fill(SteadyClock::now() + timeout, max);
        if (r != ReadResult::data) return r;
    }
    const std::size_t n = std::min(max, pending_.size());
    into.append(pending_, 0, n);
    pending_.erase(0, n);
    return ReadResult::data;
}

std::optional<std::string> ProxyClient::readUntil(std::string_view marker, std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    std::size_t searchFrom = 0;
    for (;;) {
        const auto at = pending_.find(marker, searchFrom);
        if (at != std::string::npos) {
            std::string out = pending_.substr(0, at + marker.size());
            pending_.erase(0, at + marker.size());
            return out;
        }
        searchFrom = pending_.size() >= marker.size() ? pending_.size() - marker.size() + 1 : 0;
        if (fill(deadline, 64 * 1024) != ReadResult::data) return std::nullopt;
    }
}

std::optional<std::string> ProxyClient::readExactly(std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    while (pending_.size() < count)
        if (fill(deadline, std::max<std::size_t>(count - pending_.size(), 16 * 1024)) != ReadResult::data)
            return std::nullopt;
    std::string out = pending_.substr(0, count);
    pending_.erase(0, count);
    return out;
}

std::optional<ClientResponse> ProxyClient::readResponse(std::chrono::milliseconds timeout, bool headRequest) {
    const auto deadline = SteadyClock::now() + timeout;
    auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()); };
    auto head = readUntil("\r\n\r\n", timeout);
    if (!head) return std::nullopt;
    ClientResponse response;
    response.rawHead = *head;
    const auto lineEnd = head->find("\r\n");
    const std::string statusLine = head->substr(0, lineEnd);
    if (statusLine.rfind("HTTP/1.", 0) != 0 || statusLine.size() < 12) return std::nullopt;
    response.status = std::atoi(statusLine.c_str() + 9);
    response.reason = statusLine.size() > 13 ? statusLine.substr(13) : "";
    std::size_t at = lineEnd + 2;
    while (at < head->size() - 2) {
        const auto end = head->find("\r\n", at);
        const std::string line = head->substr(at, end - at);
        const auto colon = line.find(':');
        if (colon == std::string::npos) return std::nullopt;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        response.headers.emplace_back(line.substr(0, colon), value);
        at = end + 2;
    }
    const int s = response.status;
    if (headRequest || (s >= 100 && s < 200) || s == 204 || s == 304) return response;

    const auto transferEncoding = response.header("transfer-encoding");
    if (transferEncoding && asciiLowercase(*transferEncoding).find("chunked") != std::string::npos) {
        for (;;) {
            auto sizeLine = readUntil("\r\n", left());
            if (!sizeLine) return std::nullopt;
            const std::size_t size = std::strtoull(sizeLine->c_str(), nullptr, 16);
            if (size == 0) {
                // Trailers, if any, up to the blank line.
                for (;;) {
                    auto trailer = readUntil("\r\n", left());
                    if (!trailer) return std::nullopt;
                    if (*trailer == "\r\n") return response;
                }
            }
            auto data = readExactly(size + 2, left());
            if (!data || data->compare(size, 2, "\r\n") != 0) return std::nullopt;
            response.body.append(*data, 0, size);
        }
    }
    if (const auto length = response.header("content-length")) {
        auto data = readExactly(std::strtoull(length->c_str(), nullptr, 10), left());
        if (!data) return std::nullopt;
        response.body = std::move(*data);
        return response;
    }
    // Framed by the end of the connection.
    if (!waitForClose(left(), &response.body)) return std::nullopt;
    return response;
}

bool ProxyClient::waitForClose(std::chrono::milliseconds timeout, std::string* rest) {
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
        if (rest) rest->append(pending_);
        pending_.clear();
        switch (fill(deadline, 64 * 1024)) {
        case ReadResult::data:
            continue;
        case ReadResult::closed:
            return true;
        case ReadResult::timedOut:
            return false;
        }
    }
}

} // namespace verdaquin::test
