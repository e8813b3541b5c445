/*
 * Downloads a catalogued Whisper checkpoint and installs it. install picks a hidden download
 * folder beside the destination, named after the revision, and calls fetchCheckpoint.
 * fetchCheckpoint first asks the hub about every file to learn its expected size and digest. It
 * then reuses, resumes or fetches each file through "<name>.part", verifies it and renames it into
 * place. The verified sizes and SHA-256 digests form a JSON record, which install writes into a
 * staged folder; that folder is validated and moved over the destination before the downloads are
 * deleted.
 */
#include "HushnoteCore/SpeechModelDownloader.h"

#include "HushnoteCore/AssetTransferError.h"
#include "HushnoteCore/Digest.h"
#include "HushnoteCore/DirectoryReplacement.h"
#include "HushnoteCore/SpeechModelDownloadError.h"
#include "HushnoteCore/WhisperModelDescriptor.h"

#include "Auralis/Runtime/ModelImporter.h"
#include "Foundation/FileIO.h"
#include "Foundation/Uuid.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

namespace hushnote {

namespace fs = std::filesystem;

namespace {

// Used when HUSHNOTE_HF_ENDPOINT is unset or empty.
constexpr const char* kDefaultEndpoint = "https://huggingface.co";

// What one read of a downloaded file yields: its byte count and both digests.
struct FileDigests {
    std::int64_t size = 0;
    std::string sha256;
    // SHA-1 of "blob <size>\0" + content, as Git names the file.
    std::string gitBlobSha1;
};

// Both digests in one pass of 1 MiB reads.
FileDigests digestFile(const fs::path& path)
{
    std::error_code error;
    // The size is needed before any content is read, because the Git header that names it must be
    // hashed first.
    const auto size = fs::file_size(path, error);
    if (error) {
        throw fs::filesystem_error("Cannot read the downloaded file", path, error);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw fs::filesystem_error("Cannot open the downloaded file", path, std::make_error_code(std::errc::io_error));
    }
    Digest sha256(Digest::Algorithm::sha256);
    Digest sha1(Digest::Algorithm::sha1);
    // Example: a 5-byte file is hashed by SHA-1 as "blob 5", a NUL byte, then its 5 bytes.
    const std::string header = "blob " + std::to_string(size) + '\0';
    sha1.update(header.data(), header.size());
    std::vector<char> buffer(1 << 20);
    // The last short read sets eof, but gcount still reports its bytes, so the final partial chunk
    // is hashed.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto count = in.gcount();
        if (count > 0) {
            sha256.update(buffer.data(), static_cast<std::size_t>(count));
            sha1.update(buffer.data(), static_cast<std::size_t>(count));
        }
    }
    // Only bad() marks a read error; the eof and fail bits that end every loop are expected.
    if (in.bad()) {
        throw fs::filesystem_error("Cannot read the downloaded file", path, std::make_error_code(std::errc::io_error));
    }
    FileDigests result;
    result.size = static_cast<std::int64_t>(size);
    result.sha256 = sha256.hex();
    result.gitBlobSha1 = sha1.hex();
    return result;
}

// An ETag without its weak marker and quotes, in lower case.
std::string normaliseETag(std::string value)
{
    // Example: W/"ABC123" becomes abc123.
    if (value.rfind("W/", 0) == 0) {
        value.erase(0, 2);
    }
    value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    return value;
}

bool isHex(const std::string& text, std::size_t length)
{
    // Accepts either case; ETags reaching this check have already been lowered by normaliseETag.
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::optional<std::int64_t> headerSize(const HTTPResponse& response, const char* name)
{
    const auto it = response.headers.find(name);
    if (it == response.headers.end()) {
        return std::nullopt;
    }
    try {
        std::size_t used = 0;
        // used must cover the whole header value, so "12abc" yields no size. An empty or
        // non-numeric value throws and also yields none.
        const auto value = std::stoll(it->second, &used);
        return used == it->second.size() && value >= 0 ? std::optional<std::int64_t>(value) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// What one file must turn out to be.
struct ExpectedFile {
    // Points into the entry's file list, which must outlive this record.
    const SpeechModelFile* file = nullptr;
    std::string url;
    std::optional<std::int64_t> size;
    std::optional<std::string> sha256;
    std::optional<std::string> gitBlobSha1;
};

// The hub's word on one file, before any body is fetched.
ExpectedFile inspect(const SpeechModelEntry& entry, const SpeechModelFile& file, const SpeechModelDownloadOptions& options)
{
    ExpectedFile expected;
    expected.file = &file;
    expected.url = SpeechModelDownloader::fileURL(options.endpoint, entry, file);
    HTTPResponse response;
    try {
        // Transport failures and timeouts become hubUnreachable naming the URL; other
        // AssetTransferError kinds propagate unchanged.
        response = AssetTransfer::head(expected.url, options.session);
    } catch (const AssetTransferError& error) {
        if (error.kind() == AssetTransferError::Kind::transferFailed || error.kind() == AssetTransferError::Kind::timedOut) {
            throw SpeechModelDownloadError::hubUnreachable(expected.url, error.description());
        }
        throw;
    }
    // A Git LFS file answers with a redirect to its storage; anything else but 200 is no file.
    if (response.statusCode != 200 && !(response.statusCode >= 301 && response.statusCode <= 308)) {
        throw SpeechModelDownloadError::requestFailed(expected.url, response.statusCode);
    }
    // Values pinned in the catalogue come first; the server's headers only fill the gaps.
    expected.size = file.size;
    expected.sha256 = file.sha256;
    expected.gitBlobSha1 = file.gitBlobSha1;
    if (file.lfs) {
        // The response may be a redirect, so for an LFS file the x-linked headers supply the size
        // and SHA-256 instead of the response's own length or ETag.
        if (!expected.size) {
            expected.size = headerSize(response, "x-linked-size");
        }
        if (!expected.sha256) {
            if (const auto it = response.headers.find("x-linked-etag"); it != response.headers.end()) {
                const auto etag = normaliseETag(it->second);
                // An x-linked-etag of any other length is ignored, leaving the SHA-256 unset.
                if (isHex(etag, 64)) {
                    expected.sha256 = etag;
                }
            }
        }
    } else {
        // The content length is used only for a 200 answer, since a redirect's length is not the
        // file's.
        if (!expected.size && response.statusCode == 200) {
            expected.size = response.expectedContentLength;
        }
        // The plain ETag is consulted only when the catalogue pins neither digest. 40 hex digits
        // are taken as the Git object id, 64 as a SHA-256, and anything else is ignored.
        if (!expected.sha256 && !expected.gitBlobSha1) {
            if (const auto it = response.headers.find("etag"); it != response.headers.end()) {
                const auto etag = normaliseETag(it->second);
                if (isHex(etag, 40)) {
                    expected.gitBlobSha1 = etag;
                } else if (isHex(etag, 64)) {
                    expected.sha256 = etag;
                }
            }
        }
    }
    // No digest from either source means the file cannot be verified, so the whole run stops
    // before any body is fetched.
    if (!expected.sha256 && !expected.gitBlobSha1) {
        throw SpeechModelDownloadError::digestUnavailable(file.path);
    }
    return expected;
}

std::int64_t sizeOnDisk(const fs::path& path)
{
    std::error_code error;
    const auto size = fs::file_size(path, error);
    // A missing or unreadable file counts as 0 bytes.
    return error ? 0 : static_cast<std::int64_t>(size);
}

// Checks a complete file; throws and removes it when it is not the published one.
FileDigests verify(const ExpectedFile& expected, const fs::path& path)
{
    const auto digests = digestFile(path);
    // The file is deleted on a size or digest mismatch, so the next fetch starts from nothing
    // rather than resuming bad bytes.
    if (expected.size && digests.size != *expected.size) {
        std::error_code ignored;
        fs::remove(path, ignored);
        throw SpeechModelDownloadError::sizeMismatch(expected.file->path,
            std::to_string(digests.size) + " bytes instead of " + std::to_string(*expected.size));
    }
    if ((expected.sha256 && digests.sha256 != *expected.sha256)
        || (expected.gitBlobSha1 && digests.gitBlobSha1 != *expected.gitBlobSha1)) {
        std::error_code ignored;
        fs::remove(path, ignored);
        throw SpeechModelDownloadError::digestMismatch(expected.file->path);
    }
    return digests;
}

bool isBreakOff(const AssetTransferError& error)
{
    return error.kind() == AssetTransferError::Kind::transferFailed || error.kind() == AssetTransferError::Kind::timedOut;
}

// Brings "<file>.part" to the file's full length, resuming what is there.
void fetchBody(const ExpectedFile& expected, const fs::path& part, const SpeechModelDownloadOptions& options,
    std::int64_t bytesBefore, std::optional<std::int64_t> total, const SpeechModelProgressHandler& progress)
{
    // A part longer than the expected size cannot be a prefix of the file, so it is discarded
    // before resuming.
    if (expected.size && sizeOnDisk(part) > *expected.size) {
        fs::remove(part);
    }
    // Reports progress across the whole checkpoint: the bytes of finished files plus this file's
    // received bytes, against a total that is nullopt when any size is unknown.
    const ModelDownloadProgressHandler fileProgress = [&](const ModelDownloadProgress& value) {
        if (progress) {
            progress(SpeechModelDownloadProgress{expected.file->path, bytesBefore + value.bytesReceived, total});
        }
    };
    // Each pass first checks whether the part is already complete, which also ends the loop when a
    // break-off happened after the last byte arrived.
    for (int attempt = 1;; ++attempt) {
        if (expected.size && sizeOnDisk(part) == *expected.size) {
            return;
        }
        try {
            const auto response = AssetTransfer::resumeToFile(expected.url, part, expected.size, expected.size,
                options.session, fileProgress);
            // Accepted as received; the caller's verify decides whether the body is the right one.
            if (response.statusCode == 200 || response.statusCode == 206) {
                return;
            }
            // A 416 on the last attempt is not retried; it falls through to requestFailed.
            if (response.statusCode == 416 && attempt < options.attemptsPerFile) {
                // The partial file is not a prefix the server recognises: start it again.
                fs::remove(part);
                continue;
            }
            throw SpeechModelDownloadError::requestFailed(expected.url, response.statusCode);
        } catch (const AssetTransferError& error) {
            // More bytes than expected means the part can never match, so it is deleted and
            // reported as a size mismatch.
            if (error.kind() == AssetTransferError::Kind::bodyTooLarge) {
                fs::remove(part);
                throw SpeechModelDownloadError::sizeMismatch(expected.file->path,
                    "the server sent more than " + std::to_string(expected.size.value_or(0)) + " bytes");
            }
            // Only transfer failures and timeouts are retried; any other AssetTransferError
            // propagates.
            if (!isBreakOff(error)) {
                throw;
            }
            // After attemptsPerFile break-offs the file is reported as unreachable, and the part
            // stays on disk for a later run to resume.
            if (attempt >= options.attemptsPerFile) {
                throw SpeechModelDownloadError::hubUnreachable(expected.url, error.description());
            }
        }
    }
}

} // namespace

std::string SpeechModelDownloadOptions::defaultEndpoint()
{
    const char* configured = std::getenv("HUSHNOTE_HF_ENDPOINT");
    std::string endpoint = configured != nullptr && *configured != '\0' ? configured : kDefaultEndpoint;
    while (!endpoint.empty() && endpoint.back() == '/') {
        endpoint.pop_back();
    }
    return endpoint;
}

std::string SpeechModelDownloader::fileURL(const std::string& endpoint, const SpeechModelEntry& entry, const SpeechModelFile& file)
{
    // e.g. "<endpoint>/openai/whisper-small/resolve/<revision>/config.json".
    return endpoint + "/" + entry.repository + "/resolve/" + entry.revision + "/" + file.path;
}

fs::path SpeechModelDownloader::downloadDirectory(const fs::path& modelDirectory, const SpeechModelEntry& entry)
{
    // A trailing slash gives an empty filename, so the parent path is used instead. Example:
    // "models/whisper/openai_whisper-small" with revision R gives
    // "models/whisper/.openai_whisper-small.download-R", so each revision resumes only its own
    // files.
    const auto folder = modelDirectory.filename().empty() ? modelDirectory.parent_path() : modelDirectory;
    return folder.parent_path() / ("." + folder.filename().string() + ".download-" + entry.revision);
}

std::string SpeechModelDownloader::fetchCheckpoint(const SpeechModelEntry& entry, const fs::path& checkpointDirectory,
    const SpeechModelDownloadOptions& options, const SpeechModelProgressHandler& progress)
{
    fs::create_directories(checkpointDirectory);
    // Every file is asked about before any body is fetched, so an unreachable hub, a missing
    // file or a missing digest ends the run before it downloads a gigabyte.
    std::vector<ExpectedFile> expected;
    for (const auto& file : entry.files) {
        expected.push_back(inspect(entry, file, options));
    }
    // Starts at 0 and becomes nullopt once any file's size is unknown. Example: sizes 10 and 20
    // give 30, while 10 and unknown give nullopt.
    std::optional<std::int64_t> total = 0;
    for (const auto& file : expected) {
        total = total && file.size ? std::optional<std::int64_t>(*total + *file.size) : std::nullopt;
    }

    nlohmann::json files = nlohmann::json::array();
    std::int64_t done = 0;
    for (const auto& file : expected) {
        const auto target = checkpointDirectory / file.file->path;
        const auto part = checkpointDirectory / (file.file->path + ".part");
        std::optional<FileDigests> digests;
        std::error_code error;
        // A filesystem error counts as no existing file. A target that fails verify has already
        // been deleted by verify.
        if (fs::is_regular_file(target, error)) {
            try {
                digests = verify(file, target);
            } catch (const SpeechModelDownloadError&) {
                // A stale or damaged earlier download: fetched again below.
            }
        }
        if (!digests) {
            // The rename happens only after verify passes, so an interrupted fetch leaves its data
            // under the .part name.
            fetchBody(file, part, options, done, total, progress);
            digests = verify(file, part);
            fs::rename(part, target);
        }
        // Counts verified sizes, including files reused from an earlier run.
        done += digests->size;
        if (progress) {
            progress(SpeechModelDownloadProgress{file.file->path, done, total});
        }
        // The record stores the sizes and SHA-256 digests computed from the files on disk, not the
        // server's claims.
        files.push_back({{"path", file.file->path}, {"size", digests->size}, {"sha256", digests->sha256}});
    }
    const nlohmann::json record = {{"name", entry.name}, {"id", entry.id}, {"repository", entry.repository},
        {"revision", entry.revision}, {"files", files}};
    // Indented by two spaces and ending in a newline; install writes this text into the staged
    // folder.
    return record.dump(2) + "\n";
}

void SpeechModelDownloader::install(const SpeechModelEntry& entry, const fs::path& modelDirectory,
    const SpeechModelDownloadOptions& options, const SpeechModelProgressHandler& progress)
{
    // Same trailing-slash handling as downloadDirectory.
    const auto destination = modelDirectory.filename().empty() ? modelDirectory.parent_path() : modelDirectory;
    fs::create_directories(destination.parent_path());
    const auto downloads = downloadDirectory(destination, entry);
    // The download folder is left in place if anything fails, so a later run can resume from it.
    const auto record = fetchCheckpoint(entry, downloads, options, progress);

    // A fresh UUID in the name keeps this folder apart from any staged folder an earlier run left
    // behind.
    const auto staged = destination.parent_path() / ("." + destination.filename().string() + ".staged-" + makeUuidString());
    // Any failure up to and including validation deletes the staged folder and rethrows, leaving
    // the destination and the downloads untouched.
    try {
        auralis::runtime::importCheckpoint(downloads, staged);
        if (!writeFileAtomically(staged / kRecordFile, record)) {
            throw fs::filesystem_error("Cannot write the download record", staged / kRecordFile,
                std::make_error_code(std::errc::io_error));
        }
        // Checked before the move, so a staged folder that fails validation never replaces the
        // installed model.
        WhisperModelDescriptor{entry.id, staged}.validate();
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(staged, ignored);
        throw;
    }
    // The downloads are removed only after the move succeeds; a failure to delete them is ignored.
    DirectoryReplacement::moveIntoPlace(destination, staged);
    std::error_code ignored;
    fs::remove_all(downloads, ignored);
}

} // namespace hushnote
