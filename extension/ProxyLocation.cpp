#include "extension/ProxyLocation.hpp"

#include <cstdlib>
#include <unistd.h>

#include "VerdaquinCore/Capture/CaptureScope.hpp"
#include "extension/ControlClient.hpp"
#include "extension/ControlSocket.hpp"

namespace verdaquin {

std::filesystem::path ProxyLocation::publishedDirectory(const std::string& accountName) {
    return std::filesystem::path(publishedRoot) / accountName;
}

std::string ProxyLocation::callerAccountName() {
    if (::geteuid() == 0)
        if (const char* user = std::getenv("SUDO_USER"); user && *user && std::string(user) != "root") return user;
    return CaptureScope::accountOf(::geteuid()).name;
}

ProxyLocation ProxyLocation::find(const std::filesystem::path& stateDirectory, bool chosen,
                                  const std::string& controlSocket) {
    ProxyLocation own{stateDirectory, ControlSocket::defaultPath(stateDirectory), false};
    if (!controlSocket.empty()) {
        own.controlSocket = controlSocket;
        return own;
    }
    if (chosen || ControlClient::answers(own.controlSocket)) return own;
    const auto directory = publishedDirectory(callerAccountName());
    const auto socket = ControlSocket::defaultPath(directory);
    std::error_code ec;
    if (!std::filesystem::is_socket(socket, ec)) return own;
    return {directory, socket, true};
}

} // namespace verdaquin
