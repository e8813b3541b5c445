#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace hushnote {

// Opens `path` (links followed) for reading only when it is a regular file. The open does not
// block and the type is checked before any read, so a FIFO or a device named like a data file
// is refused at once instead of waiting for a writer or reading without end. The descriptor
// is returned in blocking mode, close-on-exec. Throws std::filesystem::filesystem_error; for
// anything but a regular file its code is std::errc::invalid_argument.
int openRegularFileForReading(const std::filesystem::path& path);

// The whole content of a regular file, opened as above. Throws like it, or on a read error.
std::string readRegularFile(const std::filesystem::path& path);

// Why readRegularFile() or openRegularFileForReading() failed, without the path: "not a
// regular file" or the system's text.
std::string readFailureReason(const std::filesystem::filesystem_error& error);

// The whole content of a regular file; nullopt when it cannot be opened or read, or is not a
// regular file.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

// Writes `bytes` to `fd` completely, retrying short and interrupted writes.
bool writeAll(int fd, const std::string& bytes);

// Replaces `path` with `bytes` through a uniquely named 0600 temporary file beside it and a
// rename, so readers see the old file or the new one, never a partial write, and concurrent
// writers never share a temporary file. Returns false (leaving no temporary behind) on failure.
bool writeFileAtomically(const std::filesystem::path& path, const std::string& bytes);

// Makes `directory` a private directory of this user (mode 0700), creating missing parents
// with the default mode. An existing directory must be ours and no symbolic link; its mode is
// tightened. Throws std::filesystem::filesystem_error otherwise.
void createPrivateDirectory(const std::filesystem::path& directory);

} // namespace hushnote
