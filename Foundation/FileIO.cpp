/*
 * POSIX helpers for reading only regular files, replacing a file whole through a temporary file
 * and a rename, and preparing a directory that only this user can reach. readRegularFile and
 * readWholeFile both go through openRegularFileForReading. The read helpers report failure as
 * filesystem_error, which readFailureReason turns into text, or as nullopt; the write helpers
 * return false instead.
 */
#include "Foundation/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace hushnote {

int openRegularFileForReading(const std::filesystem::path& path)
{
    const auto fail = [&](const char* what, std::error_code code) {
        throw std::filesystem::filesystem_error(what, path, code);
    };
    // O_NONBLOCK keeps open() itself from waiting on a FIFO that has no writer; O_NOCTTY keeps a
    // terminal device from becoming the controlling terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        fail("cannot open", std::error_code(errno, std::generic_category()));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // errno is saved first because close() may overwrite it.
        const int error = errno;
        ::close(fd);
        fail("cannot read the file's type", std::error_code(error, std::generic_category()));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        fail("not a regular file", std::make_error_code(std::errc::invalid_argument));
    }
    // Clears O_NONBLOCK again so the caller gets an ordinary blocking descriptor; a failure here
    // closes it.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        fail("cannot open", std::error_code(error, std::generic_category()));
    }
    return fd;
}

std::string readRegularFile(const std::filesystem::path& path)
{
    const int fd = openRegularFileForReading(path);
    std::string content;
    char buffer[65536];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        // An interrupted read is retried and a short read simply loops; only a zero return ends
        // the content.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            throw std::filesystem::filesystem_error(
                "cannot read", path, std::error_code(error, std::generic_category()));
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

std::string readFailureReason(const std::filesystem::filesystem_error& error)
{
    // invalid_argument is the code openRegularFileForReading gives a non-regular file, so that
    // case gets the fixed text.
    if (error.code() == std::errc::invalid_argument) {
        return "not a regular file";
    }
    return error.code().message();
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path)
{
    try {
        return readRegularFile(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool writeAll(int fd, const std::string& bytes)
{
    std::size_t written = 0;
    while (written < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
        // Interrupted writes are retried; any other error returns false, possibly after part of
        // the bytes were written.
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

bool writeFileAtomically(const std::filesystem::path& path, const std::string& bytes)
{
    // A hidden name in the same directory keeps rename() on one file system, so it replaces path
    // in one step; mkostemp fills in the six X's.
    std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool wrote = writeAll(fd, bytes);
    // A failing close can report a delayed write error, so it fails the replacement too.
    const bool closed = ::close(fd) == 0;
    if (!wrote || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

void createPrivateDirectory(const std::filesystem::path& directory)
{
    const auto fail = [&](int error) {
        throw std::filesystem::filesystem_error(
            "cannot use private directory", directory, std::error_code(error, std::generic_category()));
    };
    if (directory.has_parent_path()) {
        std::filesystem::create_directories(directory.parent_path());
    }
    // EEXIST is accepted here; the checks below decide whether the existing entry will do.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        fail(errno);
    }
    // Another user may have planted the directory (it usually lives in a shared /tmp).
    struct stat info {};
    // lstat does not follow a symbolic link, so a link, even to a directory, is refused with
    // ENOTDIR.
    if (::lstat(directory.c_str(), &info) != 0) {
        fail(errno);
    }
    if (!S_ISDIR(info.st_mode)) {
        fail(ENOTDIR);
    }
    if (info.st_uid != ::geteuid()) {
        fail(EPERM);
    }
    if ((info.st_mode & 07777) != 0700 && ::chmod(directory.c_str(), 0700) != 0) {
        fail(errno);
    }
}

} // namespace hushnote
