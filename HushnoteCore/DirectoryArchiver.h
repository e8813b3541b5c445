#pragma once

#include <filesystem>
#include <functional>

namespace hushnote {

// Writes directory trees into zip archives with libarchive. Blocking.
struct DirectoryArchiver {
    // Which entries go in, by their path relative to the source directory.
    using Filter = std::function<bool(const std::filesystem::path& relative)>;

    // Writes every file and directory under `sourceDirectory` into a new zip at `archive`:
    // names relative to the source, sorted, Unix permission bits kept, times zeroed so equal
    // trees give equal archives. Entries `include` refuses are left out (with their contents).
    // The archive is created with `mode` (less the umask; 0600 is never widened by it).
    // Throws std::invalid_argument for links or special files and when `archive` exists,
    // std::runtime_error for read and write failures; on failure no archive is left.
    static void writeZip(const std::filesystem::path& sourceDirectory, const std::filesystem::path& archive,
        const Filter& include = {}, std::filesystem::perms mode = kSharedArchiveMode);

    // Readable by everyone, as published model archives are.
    static constexpr std::filesystem::perms kSharedArchiveMode = std::filesystem::perms::owner_read
        | std::filesystem::perms::owner_write | std::filesystem::perms::group_read
        | std::filesystem::perms::group_write | std::filesystem::perms::others_read
        | std::filesystem::perms::others_write;
    // The owner's alone.
    static constexpr std::filesystem::perms kPrivateArchiveMode
        = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
};

} // namespace hushnote
