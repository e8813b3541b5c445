#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace hushnote::testing {

// The outcome of a body run on a small file system.
struct SmallFilesystemRun {
    // What the body returned; absent when the file system could not be mounted.
    std::optional<std::string> result;
    // Why it could not (mounting needs root or a user namespace with mount rights).
    std::string skipReason;
};

// Runs `body` in a forked child with a private mount namespace in which a tmpfs of `bytes`
// is mounted on `mountPoint` (which must exist), so nothing of the mount is seen outside the
// child and it vanishes with it. The body's returned text comes back to the caller. The body
// must not use gtest assertions (they would be lost with the child). Blocking.
SmallFilesystemRun runOnSmallFilesystem(
    const std::filesystem::path& mountPoint, std::size_t bytes, const std::function<std::string()>& body);

// Writes a file under `directory` until the file system has no room left; returns it.
std::filesystem::path fillFilesystem(const std::filesystem::path& directory);

} // namespace hushnote::testing
