#include "extension/RunInfo.hpp"

#include <cerrno>
#include <csignal>

#include "VerdaquinCore/Support/Files.hpp"
#include "VerdaquinCore/Support/Json.hpp"
#include "extension/HostFiles.hpp"

namespace verdaquin {

std::string RunInfo::proxyURL() const {
    const auto colon = listen.rfind(':');
    const std::string address = listen.substr(0, colon);
    if (address.find(':') != std::string::npos && !address.starts_with('['))
        return "http://[" + address + "]" + listen.substr(colon);
    return "http://" + listen;
}

void RunInfo::write(const std::filesystem::path& stateDirectory) const {
    const Json doc = {{"listen", listen}, {"mode", mode}, {"pid", pid}, {"startedAt", formatISO8601(startedAt)}};
    writeFileAtomically(HostFiles::in(stateDirectory, HostFiles::runInfo), writeJSON(doc), 0644);
}

std::optional<RunInfo> RunInfo::read(const std::filesystem::path& stateDirectory) {
    const auto text = readFile(HostFiles::in(stateDirectory, HostFiles::runInfo));
    if (!text) return std::nullopt;
    try {
        const Json doc = parseJSON(*text);
        RunInfo info;
        info.listen = json::requireString(doc, "listen");
        info.mode = json::requireString(doc, "mode");
        info.pid = static_cast<pid_t>(json::requireInteger(doc, "pid"));
        const auto started = parseISO8601(json::requireString(doc, "startedAt"));
        if (!started || info.pid <= 0) return std::nullopt;
        info.startedAt = *started;
        // EPERM: the process exists but belongs to someone else (a transparent run as root).
        if (::kill(info.pid, 0) != 0 && errno != EPERM) return std::nullopt;
        return info;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void RunInfo::remove(const std::filesystem::path& stateDirectory, pid_t pid) noexcept {
    const auto path = HostFiles::in(stateDirectory, HostFiles::runInfo);
    try {
        const auto text = readFile(path);
        if (!text) return;
        const Json doc = parseJSON(*text);
        if (doc.is_object() && doc.contains("pid") && doc["pid"] == pid) std::filesystem::remove(path);
    } catch (...) {
    }
}

} // namespace verdaquin
