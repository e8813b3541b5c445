/*
 * Builds a reproducible zip from a directory tree with libarchive. collect walks the tree
 * depth-first, sorting each directory's children so the order is fixed, filtering by relative path
 * and refusing anything that is not a plain file or directory. writeZip then creates the archive
 * exclusively with the requested mode and writes one header per entry, with a zeroed time and its
 * permission bits. It streams file contents in 256 KiB blocks and deletes the partial archive on
 * any failure.
 */
#include "HushnoteCore/DirectoryArchiver.h"

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace hushnote {

namespace fs = std::filesystem;

namespace {

struct WriterDeleter {
    void operator()(archive* handle) const { archive_write_free(handle); }
};
struct EntryDeleter {
    void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

void collect(const fs::path& root, const fs::path& directory, const DirectoryArchiver::Filter& include,
    std::vector<fs::path>& out)
{
    std::vector<fs::path> children;
    for (const auto& entry : fs::directory_iterator(directory)) {
        children.push_back(entry.path());
    }
    std::sort(children.begin(), children.end());
    for (const auto& child : children) {
        // symlink_status does not follow links, so a link, even one to a directory, reaches the
        // throw below.
        const auto status = fs::symlink_status(child);
        const auto relative = fs::relative(child, root);
        // Filtered before recursing, so refusing a directory leaves out its whole subtree.
        if (include && !include(relative)) {
            continue;
        }
        if (fs::is_directory(status)) {
            // A directory is listed before its contents, so its header comes before theirs in the
            // archive.
            out.push_back(relative);
            collect(root, child, include, out);
        } else if (fs::is_regular_file(status)) {
            out.push_back(relative);
        } else {
            throw std::invalid_argument("Only files and directories can be archived: " + child.string());
        }
    }
}

void check(archive* writer, int status)
{
    // Any status below ARCHIVE_OK, a warning included, throws with libarchive's message.
    if (status < ARCHIVE_OK) {
        const char* text = archive_error_string(writer);
        throw std::runtime_error(std::string("Cannot write the archive: ") + (text ? text : "unknown error"));
    }
}

} // namespace

void DirectoryArchiver::writeZip(
    const fs::path& sourceDirectory, const fs::path& archive, const Filter& include, fs::perms mode)
{
    if (!fs::is_directory(sourceDirectory)) {
        throw std::invalid_argument("Not a directory: " + sourceDirectory.string());
    }
    // Uses symlink_status so that a link at that path, even a dangling one, counts as existing.
    if (fs::exists(fs::symlink_status(archive))) {
        throw std::invalid_argument("The archive already exists: " + archive.string());
    }
    std::vector<fs::path> entries;
    collect(sourceDirectory, sourceDirectory, include, entries);

    std::unique_ptr<::archive, WriterDeleter> writer(archive_write_new());
    check(writer.get(), archive_write_set_format_zip(writer.get()));
    check(writer.get(), archive_write_zip_set_compression_deflate(writer.get()));
    // Created here with its final mode, so it is never readable by others, not even briefly.
    const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
        static_cast<mode_t>(mode & fs::perms::mask));
    // O_EXCL and O_NOFOLLOW make creation fail if a file or link appeared at the path after the
    // check above, instead of overwriting it or following it.
    if (fd < 0) {
        throw std::runtime_error("Cannot create the archive: " + std::string(std::strerror(errno)));
    }
    // Closes the descriptor on every exit, success or throw.
    struct Descriptor {
        int fd;
        ~Descriptor() { ::close(fd); }
    } descriptor{fd};
    std::vector<char> buffer(256 * 1024);
    try {
        check(writer.get(), archive_write_open_fd(writer.get(), fd));
        for (const auto& relative : entries) {
            const auto full = sourceDirectory / relative;
            const auto status = fs::status(full);
            std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
            archive_entry_set_pathname(entry.get(), relative.generic_string().c_str());
            // Only the nine rwx bits are kept; set-id and sticky bits are dropped.
            archive_entry_set_perm(entry.get(), static_cast<mode_t>(status.permissions()) & 0777);
            // A zero time, like the sorted order, makes archives of equal trees equal byte for
            // byte.
            archive_entry_set_mtime(entry.get(), 0, 0);
            if (fs::is_directory(status)) {
                archive_entry_set_filetype(entry.get(), AE_IFDIR);
                check(writer.get(), archive_write_header(writer.get(), entry.get()));
                continue;
            }
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(fs::file_size(full)));
            check(writer.get(), archive_write_header(writer.get(), entry.get()));
            std::ifstream in(full, std::ios::binary);
            if (!in) {
                throw std::runtime_error("Cannot read " + full.string());
            }
            // The final short read sets end-of-file but still leaves gcount above zero, so the
            // tail is written before the loop ends.
            while (in) {
                in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                const auto n = in.gcount();
                // A short write is turned into ARCHIVE_FATAL so that check throws with
                // libarchive's error text.
                if (n > 0 && archive_write_data(writer.get(), buffer.data(), static_cast<std::size_t>(n)) != n) {
                    check(writer.get(), ARCHIVE_FATAL);
                }
            }
            // End of file alone is the normal exit; bad() marks a read failure.
            if (in.bad()) {
                throw std::runtime_error("Cannot read " + full.string());
            }
        }
        check(writer.get(), archive_write_close(writer.get()));
    } catch (...) {
        // The writer is freed before the partial file is deleted, so nothing more is written
        // through it and no archive is left.
        writer.reset();
        std::error_code ignored;
        fs::remove(archive, ignored);
        throw;
    }
}

} // namespace hushnote
