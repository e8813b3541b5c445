/*
 * Helpers for a request and answer over a Unix socket, driven on the listening side by
 * serveRequests. Each accepted client must belong to this user and send exactly the expected
 * request within a second, read by receiveExactly with polls from waitFor; only then does the
 * callback run and sendAll write the answer. address() and isPrivateFolder() build and check the
 * path of such a socket.
 */
#include "HushnoteApp/Platform/LocalSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace hushnote::localsocket {

std::optional<sockaddr_un> address(const std::filesystem::path& path)
{
    sockaddr_un result{};
    result.sun_family = AF_UNIX;
    const auto text = path.string();
    // sun_path must also hold the terminating NUL, so a path as long as the field is refused.
    if (text.size() >= sizeof result.sun_path) {
        return std::nullopt;
    }
    std::memcpy(result.sun_path, text.c_str(), text.size() + 1);
    return result;
}

bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        // Time left is recomputed each round, so EINTR retries never extend the deadline; under a
        // millisecond left counts as none.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0 && (entry.revents & events) != 0;
    }
}

bool receiveExactly(int fd, std::string_view expected, std::chrono::steady_clock::time_point deadline)
{
    std::string received;
    while (received.size() < expected.size()) {
        if (!waitFor(fd, POLLIN, deadline)) {
            return false;
        }
        char buffer[16];
        // Never asks for more than is still expected, so bytes after the request stay unread, and
        // each chunk is checked as it arrives so a wrong prefix fails at once.
        const auto count = ::recv(fd, buffer, std::min(sizeof buffer, expected.size() - received.size()), 0);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        received.append(buffer, static_cast<std::size_t>(count));
        if (expected.substr(0, received.size()) != received) {
            return false;
        }
    }
    return true;
}

bool sendAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
        const auto sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool isPrivateFolder(const std::filesystem::path& directory)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // The runtime folder itself is accepted as is, without the checks below.
    if (runtime != nullptr && *runtime != '\0' && directory == std::filesystem::path(runtime)) {
        return true;
    }
    struct stat info {};
    // Creates the folder with 0700 if missing; lstat rejects a symlink in its place, and the
    // folder must belong to this user with no group or other permission bits.
    return (::mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST) && ::lstat(directory.c_str(), &info) == 0
        && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 0077) == 0;
}

void serveRequests(int listeningSocket, int wakeFd, std::string_view request, std::string_view answer,
    const std::function<void()>& onRequest)
{
    for (;;) {
        pollfd fds[2] = {{listeningSocket, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        const int client = ::accept4(listeningSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        // The peer's uid from SO_PEERCRED must equal this process's; otherwise the client is
        // closed unanswered.
        ucred peer{};
        socklen_t length = sizeof peer;
        // A client that connects and says nothing cannot hold the listener up for long.
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::getuid()
            && receiveExactly(client, request, std::chrono::steady_clock::now() + std::chrono::seconds(1))) {
            // The callback runs before the answer is sent, so the client hears back only after it
            // returns.
            onRequest();
            sendAll(client, answer);
        }
        ::close(client);
    }
}

} // namespace hushnote::localsocket
