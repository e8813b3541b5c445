#include "HushnoteCore/LoopbackPort.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace hushnote {

namespace {

// The state column's value for a listening socket in /proc/net/tcp.
constexpr const char* kListenState = "0A";

// Local addresses, as /proc/net/tcp{,6} write them, that accept connections to 127.0.0.1.
bool reachesLoopback(const std::string& address)
{
    return address == "0100007F" || address == "00000000" || address == "00000000000000000000000000000000"
        || address == "0000000000000000FFFF00000100007F";
}

// Reads one /proc/net/tcp-style table and adds the inode of every listening entry on `port` whose
// local address reaches loopback. The header line is skipped, and malformed lines are ignored.
void collectListeners(const char* table, int port, std::set<unsigned long>& inodes)
{
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        // The inode is the tenth column; the columns before it are read only to get past them.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
            continue;
        }
        const auto colon = local.find(':');
        if (state != kListenState || colon == std::string::npos) {
            continue;
        }
        // The local port is written in hex after the colon, so "0100007F:4E20" gives 0x4E20, which
        // is 20000.
        const long localPort = std::strtol(local.c_str() + colon + 1, nullptr, 16);
        if (localPort == port && reachesLoopback(local.substr(0, colon))) {
            inodes.insert(inode);
        }
    }
}

bool isNumber(const char* name)
{
    // An empty name is not a number; this keeps entries like "." out of the pid scan.
    if (!*name) {
        return false;
    }
    for (; *name; ++name) {
        if (*name < '0' || *name > '9') {
            return false;
        }
    }
    return true;
}

// The process group of `pid`, read past the command name (which may hold spaces and parentheses).
pid_t processGroupOf(const std::string& pid)
{
    std::ifstream file("/proc/" + pid + "/stat");
    std::string stat;
    std::getline(file, stat);
    // The last ')' ends the command name even when the name itself holds ')' or spaces; after it
    // come the state, the parent pid and the process group.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        // -1 when the stat file could not be read or had no ')'.
        return -1;
    }
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long parent = 0;
    long group = -1;
    rest >> state >> parent >> group;
    return static_cast<pid_t>(group);
}

} // namespace

bool LoopbackPort::isFree(int port)
{
    // A throwaway socket; if it cannot even be created, the port is reported as not free.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

std::set<unsigned long> LoopbackPort::listeningInodes(int port)
{
    std::set<unsigned long> inodes;
    collectListeners("/proc/net/tcp", port, inodes);
    collectListeners("/proc/net/tcp6", port, inodes);
    return inodes;
}

std::set<unsigned long> LoopbackPort::socketInodes(pid_t processGroup)
{
    std::set<unsigned long> inodes;
    DIR* processes = ::opendir("/proc");
    if (!processes) {
        return inodes;
    }
    // Only numeric /proc entries are processes; each is kept only if its process group matches.
    while (const dirent* entry = ::readdir(processes)) {
        if (!isNumber(entry->d_name) || processGroupOf(entry->d_name) != processGroup) {
            continue;
        }
        const std::string fdDirectory = std::string("/proc/") + entry->d_name + "/fd";
        DIR* descriptors = ::opendir(fdDirectory.c_str());
        // A process that has exited, or whose fd directory cannot be opened, is skipped.
        if (!descriptors) {
            continue;
        }
        while (const dirent* fd = ::readdir(descriptors)) {
            char target[64];
            const auto path = fdDirectory + "/" + fd->d_name;
            // One byte is kept back for the terminator added below; descriptors that are not
            // sockets, and "." and "..", fail either readlink or the sscanf.
            const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
            if (length <= 0) {
                continue;
            }
            target[length] = '\0';
            unsigned long inode = 0;
            if (std::sscanf(target, "socket:[%lu]", &inode) == 1) {
                inodes.insert(inode);
            }
        }
        ::closedir(descriptors);
    }
    ::closedir(processes);
    return inodes;
}

// For example, listening inodes {10, 11} against group sockets {10} give foreign, while {10}
// against {10, 12} gives ours.
LoopbackPort::Listener LoopbackPort::listener(int port, pid_t processGroup)
{
    const auto listening = listeningInodes(port);
    if (listening.empty()) {
        return Listener::none;
    }
    const auto ours = socketInodes(processGroup);
    for (const auto inode : listening) {
        if (!ours.contains(inode)) {
            return Listener::foreign;
        }
    }
    return Listener::ours;
}

} // namespace hushnote
