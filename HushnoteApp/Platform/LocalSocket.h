#pragma once

#include <chrono>
#include <filesystem>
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

} // namespace hushnote::localsocket
