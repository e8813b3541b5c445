/*
 * Stages a copy beside the destination and swaps it in. replace copies into a sibling with a
 * unique name and hands it to moveIntoPlace. moveIntoPlace uses a plain rename when nothing is at
 * the destination, a renameat2 exchange when something is, and a move-aside sequence when the
 * exchange is unsupported. Every failure path removes the staging copy and throws with errno
 * restored to the failing call's value.
 */
#include "HushnoteCore/DirectoryReplacement.h"

#include "Foundation/Uuid.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <system_error>

namespace hushnote {

namespace {

void removeQuietly(const std::filesystem::path& path)
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// Reads errno at the call, which is why callers save it before removeQuietly and restore it just
// before calling.
[[noreturn]] void throwErrno(const char* what, const std::filesystem::path& a, const std::filesystem::path& b)
{
    throw std::filesystem::filesystem_error(what, a, b, std::error_code(errno, std::generic_category()));
}

} // namespace

void DirectoryReplacement::replace(const std::filesystem::path& destination, const std::filesystem::path& source)
{
    const auto parent = destination.parent_path();
    std::filesystem::create_directories(parent);
    // A sibling in the same parent keeps the later renames on one file system; the UUID suffix
    // gives each staging copy its own name.
    const auto staging = parent / (destination.filename().string() + "-" + makeUuidString());
    try {
        std::filesystem::copy(std::filesystem::canonical(source), staging,
            std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    } catch (...) {
        removeQuietly(staging);
        throw;
    }
    moveIntoPlace(destination, staging);
}

void DirectoryReplacement::moveIntoPlace(const std::filesystem::path& destination, const std::filesystem::path& staging)
{
    const auto parent = destination.parent_path();
    std::error_code error;
    const bool destinationExists = std::filesystem::symlink_status(destination, error).type()
        != std::filesystem::file_type::not_found;
    if (!destinationExists) {
        // Nothing is at the destination, so a plain rename installs the copy.
        if (::rename(staging.c_str(), destination.c_str()) != 0) {
            const int saved = errno;
            removeQuietly(staging);
            errno = saved;
            throwErrno("Cannot move the staged copy into place", staging, destination);
        }
        return;
    }
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) == 0) {
        // `staging` now holds the previous directory.
        removeQuietly(staging);
        return;
    }
    // These codes mean the file system or kernel lacks the exchange; any other error aborts
    // without touching the destination.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        const int saved = errno;
        removeQuietly(staging);
        errno = saved;
        throwErrno("Cannot swap the staged copy into place", staging, destination);
    }
    // File systems without an atomic exchange: move the old copy aside, and back on failure.
    const auto aside = parent / (destination.filename().string() + "-" + makeUuidString());
    if (::rename(destination.c_str(), aside.c_str()) != 0) {
        const int saved = errno;
        removeQuietly(staging);
        errno = saved;
        throwErrno("Cannot move the previous copy aside", destination, aside);
    }
    // Installing failed after the old copy was moved aside, so the old copy is renamed back before
    // throwing.
    if (::rename(staging.c_str(), destination.c_str()) != 0) {
        const int saved = errno;
        ::rename(aside.c_str(), destination.c_str());
        removeQuietly(staging);
        errno = saved;
        throwErrno("Cannot move the staged copy into place", staging, destination);
    }
    removeQuietly(aside);
}

} // namespace hushnote
