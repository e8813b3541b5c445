#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

struct sockaddr_un;

namespace hushnote::localsocket {

// The short request-and-answer exchanges on the user's private Unix sockets (the toggle
// command, the second start of the application): each call gives up at its deadline.

// The address of a socket file, or nothing when the path is too long for one.
std::optional<sockaddr_un> address(const std::filesystem::path& path);

// Waits for `events` (poll flags) on `fd` until `deadline`; false on timeout or error.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline);

// Reads until exactly `expected` arrived; false at a mismatch, the end of the stream or the
// deadline.
bool receiveExactly(int fd, std::string_view expected, std::chrono::steady_clock::time_point deadline);

// Writes all of `text` (never raising SIGPIPE); false when the peer is gone.
bool sendAll(int fd, std::string_view text);

// Whether `directory` may hold the sockets: the session's runtime folder, or a folder (made
// when missing) that belongs to this user alone with mode 0700, so that no other user can
// take the names first or talk to them.
bool isPrivateFolder(const std::filesystem::path& directory);

// Serves clients of `listeningSocket` one at a time until `wakeFd` becomes readable. A client
// of this user that sends exactly `request` within a second gets `onRequest()` called (on
// this thread) and then `answer`; any other client is dropped.
void serveRequests(int listeningSocket, int wakeFd, std::string_view request, std::string_view answer,
    const std::function<void()>& onRequest);

} // namespace hushnote::localsocket
