#include "extension/LocalProcess.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace verdaquin {

namespace fs = std::filesystem;

std::string LocalProcess::kernelForm(const boost::asio::ip::tcp::endpoint& localEnd) {
    // The kernel prints the address as 32-bit words in the machine's byte order.
    std::string text;
    char word[9];
    auto appendWords = [&](const unsigned char* bytes, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t value;
            std::memcpy(&value, bytes + 4 * i, 4);
            std::snprintf(word, sizeof word, "%08X", value);
            text += word;
        }
    };
    const auto address = localEnd.address();
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        appendWords(bytes.data(), 1);
    } else {
        const auto bytes = address.to_v6().to_bytes();
        appendWords(bytes.data(), 4);
    }
    char port[6];
    std::snprintf(port, sizeof port, "%04X", localEnd.port());
    return text + ":" + port;
}

std::optional<unsigned long> LocalProcess::socketInode(std::string_view table,
                                                       const boost::asio::ip::tcp::endpoint& localEnd) {
    const std::string wanted = kernelForm(localEnd);
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line); // the column titles
    while (std::getline(lines, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        if (local == wanted && inode != 0) return inode;
    }
    return std::nullopt;
}

std::optional<LocalProcess> LocalProcess::owning(const boost::asio::ip::tcp::endpoint& localEnd) {
    std::ifstream file(localEnd.address().is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6");
    std::stringstream content;
    content << file.rdbuf();
    const auto inode = socketInode(content.str(), localEnd);
    if (!inode) return std::nullopt;
    const std::string target = "socket:[" + std::to_string(*inode) + "]";

    std::error_code ec;
    for (const auto& process : fs::directory_iterator("/proc", ec)) {
        const std::string name = process.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fdError;
        for (const auto& fd : fs::directory_iterator(process.path() / "fd", fdError)) {
            std::error_code linkError;
            if (fs::read_symlink(fd.path(), linkError).native() != target) continue;
            LocalProcess found;
            found.pid = std::stoi(name);
            std::error_code exeError;
            found.executable = fs::read_symlink(process.path() / "exe", exeError).string();
            return found;
        }
    }
    return std::nullopt;
}

} // namespace verdaquin
