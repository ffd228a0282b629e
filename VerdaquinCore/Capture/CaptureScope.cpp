#include "VerdaquinCore/Capture/CaptureScope.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace verdaquin {

namespace {

const std::filesystem::path nftCgroupRoot = "/sys/fs/cgroup";

std::optional<uid_t> number(std::string_view text) {
    uid_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The passwd buffer's size as the system suggests it, with a floor for systems that give none.
std::vector<char> passwdBuffer() {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    return std::vector<char>(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
}

// Mount points in mountinfo escape blanks, tabs, newlines and backslashes as octal.
std::string unescapeMountPath(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && std::isdigit(static_cast<unsigned char>(field[i + 1]))) {
            out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

bool within(const std::filesystem::path& relative) {
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// The served users and the scope's sole account from the accounts found.
void settleAccounts(CaptureScope& scope, const std::vector<CaptureScope::Account>& accounts) {
    for (const auto& account : accounts)
        if (std::find(scope.served.begin(), scope.served.end(), account.uid) == scope.served.end())
            scope.served.push_back(account.uid);
    if (scope.served.size() == 1 && scope.served.front() != 0) scope.soleAccount = accounts.front();
}

std::variant<NftablesCapture::CgroupMatch, std::string> findCgroup(const std::string& text, uid_t& owner) {
    std::ifstream file("/proc/self/mountinfo");
    const std::string mountinfo((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto mount = CaptureScope::cgroupV2Mount(mountinfo);
    if (!mount) return std::string("--capture-cgroup: no cgroup v2 hierarchy is mounted here");
    auto match = CaptureScope::cgroupMatch(text, *mount);
    if (const auto* problem = std::get_if<std::string>(&match)) return *problem;
    const auto& cgroup = std::get<NftablesCapture::CgroupMatch>(match);
    const auto directory = nftCgroupRoot / cgroup.path;
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return "--capture-cgroup: there is no cgroup " + directory.string();
    owner = CaptureScope::cgroupOwner(directory.lexically_relative(*mount), info.st_uid);
    return match;
}

} // namespace

std::variant<CaptureScope::Account, std::string> CaptureScope::account(const std::string& text) {
    auto buffer = passwdBuffer();
    passwd entry{};
    passwd* found = nullptr;
    if (!text.empty() && ::getpwnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return Account{found->pw_uid, found->pw_name};
    if (const auto uid = number(text)) return accountOf(*uid);
    return "--capture-user: there is no account named '" + text + "' on this machine";
}

CaptureScope::Account CaptureScope::accountOf(uid_t uid) {
    auto buffer = passwdBuffer();
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return {uid, found->pw_name};
    return {uid, std::to_string(uid)};
}

std::optional<std::filesystem::path> CaptureScope::cgroupV2Mount(const std::string& mountinfo) {
    std::optional<std::filesystem::path> anywhere;
    std::istringstream lines(mountinfo);
    for (std::string line; std::getline(lines, line);) {
        // "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPEROPTIONS"
        const auto separator = line.find(" - ");
        if (separator == std::string::npos) continue;
        std::istringstream head(line.substr(0, separator)), tail(line.substr(separator + 3));
        std::string id, parent, device, root, mountPoint, type;
        head >> id >> parent >> device >> root >> mountPoint;
        tail >> type;
        // A bind mount of a cgroup below the root would make every path here relative to it.
        if (type != "cgroup2" || root != "/") continue;
        const std::filesystem::path path = unescapeMountPath(mountPoint);
        if (within(path.lexically_relative(nftCgroupRoot)) || path == nftCgroupRoot) return path;
        if (!anywhere) anywhere = path;
    }
    return anywhere;
}

std::variant<NftablesCapture::CgroupMatch, std::string>
CaptureScope::cgroupMatch(const std::string& text, const std::filesystem::path& mount) {
    const auto example = " (such as user.slice/user-1000.slice)";
    if (text.empty()) return std::string("--capture-cgroup needs a cgroup path") + example;
    // The path goes into an nft command in double quotes.
    if (std::any_of(text.begin(), text.end(), [](char c) { return c == '"' || static_cast<unsigned char>(c) < 0x20; }))
        return "--capture-cgroup: nftables cannot name a cgroup whose path has quotes or control characters: " + text;
    const std::filesystem::path given = text;
    auto path = (given.is_absolute() ? given : mount / given).lexically_normal();
    if (!path.has_filename()) path = path.parent_path(); // a trailing slash
    const auto relative = path.lexically_relative(mount);
    if (!within(relative))
        return "--capture-cgroup: " + text + " is not a cgroup below the cgroup v2 hierarchy at " + mount.string() +
               example;
    const auto named = path.lexically_relative(nftCgroupRoot);
    if (!within(named))
        return "--capture-cgroup: nftables finds cgroups below " + nftCgroupRoot.string() +
               ", but the cgroup v2 hierarchy is mounted at " + mount.string();
    NftablesCapture::CgroupMatch match;
    match.path = named.string();
    match.level = static_cast<unsigned>(std::distance(relative.begin(), relative.end()));
    return match;
}

uid_t CaptureScope::cgroupOwner(const std::filesystem::path& relative, uid_t directoryOwner) {
    if (directoryOwner != 0) return directoryOwner;
    uid_t owner = 0;
    for (const auto& component : relative) {
        const std::string name = component.string();
        if (name.rfind("user-", 0) != 0 || !name.ends_with(".slice")) continue;
        if (const auto uid = number(std::string_view(name).substr(5, name.size() - 5 - 6))) owner = *uid;
    }
    return owner;
}

std::variant<CaptureScope, std::string> CaptureScope::resolve(const Request& request) {
    CaptureScope scope;
    std::vector<Account> accounts;
    for (const auto& text : request.users) {
        auto found = account(text);
        if (const auto* problem = std::get_if<std::string>(&found)) return *problem;
        accounts.push_back(std::get<Account>(found));
        scope.rules.users.push_back(accounts.back().uid);
    }
    if (!request.cgroup.empty()) {
        uid_t owner = 0;
        auto match = findCgroup(request.cgroup, owner);
        if (const auto* problem = std::get_if<std::string>(&match)) return *problem;
        scope.rules.cgroup = std::get<NftablesCapture::CgroupMatch>(match);
        if (accounts.empty()) accounts.push_back(accountOf(owner));
    }
    // Every account, asked for in so many words: whoever ran sudo is one of them.
    if (accounts.empty() && request.allowOtherUsers) return scope;
    if (accounts.empty() && request.sudoUid && *request.sudoUid) {
        const auto uid = number(request.sudoUid);
        if (!uid) return std::string("SUDO_UID is not a user id: ") + request.sudoUid;
        accounts.push_back(accountOf(*uid));
        scope.rules.users.push_back(*uid);
    }
    if (accounts.empty()) return std::string(noUserMessage);
    settleAccounts(scope, accounts);
    return scope;
}

} // namespace verdaquin
