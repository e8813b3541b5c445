/*
 * Reads a whole zip archive into memory with libarchive, mapping each entry's path name to its
 * full contents. It throws std::runtime_error when the archive cannot be opened, a header cannot
 * be read or an entry's data fails.
 */
#include "tests/Support/ZipReader.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>

namespace hushnote::testing {

std::map<std::string, std::string> readZipEntries(const std::filesystem::path& archive)
{
    std::unique_ptr<::archive, int (*)(::archive*)> reader(archive_read_new(), archive_read_free);
    archive_read_support_format_zip(reader.get());
    // 65536 is the block size libarchive reads the file in.
    if (archive_read_open_filename(reader.get(), archive.c_str(), 65536) != ARCHIVE_OK) {
        throw std::runtime_error("Cannot open " + archive.string());
    }
    std::map<std::string, std::string> entries;
    archive_entry* entry = nullptr;
    int status = ARCHIVE_OK;
    while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        std::string content;
        char buffer[16384];
        la_ssize_t n = 0;
        while ((n = archive_read_data(reader.get(), buffer, sizeof buffer)) > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
        }
        // A negative count from the last read is a data error. Zero means the entry ended, so a
        // directory entry stores an empty string.
        if (n < 0) {
            throw std::runtime_error(archive_error_string(reader.get()));
        }
        // A name that appears twice keeps the contents of the later entry.
        entries[archive_entry_pathname(entry)] = std::move(content);
    }
    // The header loop stops on any status other than ARCHIVE_OK, and only ARCHIVE_EOF means every
    // entry was read, so warnings throw as errors do.
    if (status != ARCHIVE_EOF) {
        throw std::runtime_error(archive_error_string(reader.get()));
    }
    return entries;
}

} // namespace hushnote::testing
