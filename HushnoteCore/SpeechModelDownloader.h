#pragma once

#include "HushnoteCore/AssetTransfer.h"
#include "HushnoteCore/SpeechModelCatalog.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace hushnote {

struct SpeechModelDownloadOptions {
    // The hub; files are fetched from <endpoint>/<repository>/resolve/<revision>/<path>.
    std::string endpoint = defaultEndpoint();
    ModelDownloadSession session;
    // Transfers of one file that break off (dropped connection, stall) are resumed this many
    // times within one run before the run gives up.
    int attemptsPerFile = 3;

    // HUSHNOTE_HF_ENDPOINT when set and not empty (without a trailing "/"), else
    // "https://huggingface.co".
    static std::string defaultEndpoint();
};

struct SpeechModelDownloadProgress {
    // The repository path of the file being fetched.
    std::string file;
    // Bytes of all files on disk so far, including what an earlier run fetched.
    std::int64_t bytesReceived = 0;
    // All files together, once every size is known.
    std::optional<std::int64_t> totalBytes;

    bool operator==(const SpeechModelDownloadProgress&) const = default;
};

// Called on the downloading thread; must not block it for long.
using SpeechModelProgressHandler = std::function<void(const SpeechModelDownloadProgress&)>;

// Downloads a catalogued checkpoint from the hub and installs it as a speech model folder.
// Blocking: call it off the main loop. Only HTTPS is fetched (plain HTTP only to this
// computer), and redirects only to HTTPS.
struct SpeechModelDownloader {
    // The file written into every installed folder: repository, revision and each file's
    // size and SHA-256, as verified.
    static constexpr const char* kRecordFile = "hushnote-download.json";

    static std::string fileURL(const std::string& endpoint, const SpeechModelEntry& entry, const SpeechModelFile& file);

    // Where the files of `entry` collect until `modelDirectory` is installed: a hidden sibling
    // named after the folder and the revision, kept across runs so a later run resumes.
    static std::filesystem::path downloadDirectory(const std::filesystem::path& modelDirectory, const SpeechModelEntry& entry);

    // Fetches every file of `entry` into `checkpointDirectory` and verifies it: first one
    // HEAD request per file (status, size, digest headers), then the bodies, resuming any
    // partial "<file>.part" with a range request. A file is renamed to its own name only once
    // its size and digest match. Returns the verified record (JSON text).
    // Throws SpeechModelDownloadError (hubUnreachable, requestFailed, sizeMismatch,
    // digestMismatch, digestUnavailable) or AssetTransferError (insecureURL, diskWriteFailed).
    static std::string fetchCheckpoint(const SpeechModelEntry& entry, const std::filesystem::path& checkpointDirectory,
        const SpeechModelDownloadOptions& options, const SpeechModelProgressHandler& progress);

    // fetchCheckpoint into downloadDirectory(), then imports the checkpoint into a sibling
    // staging folder, writes the record into it, and swaps it into `modelDirectory`, finally
    // removing the download directory. Until that swap an installed `modelDirectory` is not
    // touched, whatever fails. Also throws auralis::runtime::ModelError when the checkpoint
    // does not import.
    static void install(const SpeechModelEntry& entry, const std::filesystem::path& modelDirectory,
        const SpeechModelDownloadOptions& options, const SpeechModelProgressHandler& progress);
};

} // namespace hushnote
