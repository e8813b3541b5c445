/*
 * Installs one model artifact under modelsRoot_ and reports its state. Each public coroutine hands
 * its work to strand_, bound to thread_'s executor, so state_ changes only there. A download runs
 * the transfer through runOnOwnThread, checks HTTP status and SHA-256, extracts into a private
 * directory, scans for executable code, then importNow finds the payload and swaps it in with
 * DirectoryReplacement. State moves from notInstalled or ready through downloading and verifying
 * to ready, or to failed with the error's description; temporary files are removed on both
 * outcomes.
 */
#include "HushnoteCore/ModelInstallManager.h"

#include "Foundation/Uuid.h"
#include "HushnoteCore/BackgroundWork.h"
#include "HushnoteCore/Digest.h"
#include "HushnoteCore/DirectoryReplacement.h"
#include "HushnoteCore/ModelArchiveExtractor.h"
#include "HushnoteCore/ModelInstallError.h"
#include "HushnoteCore/WhisperModelDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

namespace hushnote {

namespace {

// 1024 × 1024 bytes read per hashing step.
constexpr std::size_t kHashChunkBytes = 1'048'576;


// Reads errno when throwing, so it must be called straight after the failing system call.
[[noreturn]] void throwFileError(const char* what, const std::filesystem::path& path)
{
    throw std::filesystem::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Closes the descriptor on every exit, throws included; a negative value from a failed open is
// held too and simply not closed.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads up to `count` bytes from the start; fewer when the file is shorter.
std::string leadingBytes(const std::filesystem::path& file, std::size_t count)
{
    // O_NOFOLLOW makes open fail on a symbolic link, so a link is reported as an error instead of
    // its target being read.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        throwFileError("Cannot read the start of a model file", file);
    }
    std::string bytes(count, '\0');
    std::size_t have = 0;
    // Repeats after short reads and EINTR; a read of 0 marks the end of a file shorter than count.
    while (have < count) {
        const auto n = ::read(fd.get(), bytes.data() + have, count - have);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwFileError("Cannot read the start of a model file", file);
        }
        if (n == 0) {
            break;
        }
        have += static_cast<std::size_t>(n);
    }
    bytes.resize(have);
    return bytes;
}

bool startsWithExecutableMagic(const std::string& head)
{
    static constexpr std::array<std::array<unsigned char, 4>, 8> kMachO{{
        {0xFE, 0xED, 0xFA, 0xCE},
        {0xFE, 0xED, 0xFA, 0xCF},
        {0xCE, 0xFA, 0xED, 0xFE},
        {0xCF, 0xFA, 0xED, 0xFE},
        {0xCA, 0xFE, 0xBA, 0xBE},
        {0xBE, 0xBA, 0xFE, 0xCA},
        {0xCA, 0xFE, 0xD0, 0x0D},
        {0x0D, 0xD0, 0xFE, 0xCA},
    }};
    static constexpr std::array<unsigned char, 4> kELF{0x7F, 'E', 'L', 'F'};
    // A script's "#!" needs only two bytes, so it is checked before the four-byte minimum; a
    // 3-byte file "#!x" is rejected.
    if (head.size() >= 2 && head[0] == '#' && head[1] == '!') {
        return true;
    }
    if (head.size() < 4) {
        return false;
    }
    const auto matches = [&head](const std::array<unsigned char, 4>& magic) {
        return std::equal(magic.begin(), magic.end(), head.begin(),
            [](unsigned char m, char c) { return m == static_cast<unsigned char>(c); });
    };
    // Otherwise the first four bytes must equal one of the listed signatures exactly.
    return matches(kELF) || std::any_of(kMachO.begin(), kMachO.end(), matches);
}

bool isHidden(const std::filesystem::path& path)
{
    const auto name = path.filename().string();
    // A name starting with a dot is hidden; an empty file name never is.
    return !name.empty() && name.front() == '.';
}

// Sorted depth-first, parents before children, so the choice does not depend on the order
// the file system lists entries in.
std::optional<std::filesystem::path> findPayload(const std::filesystem::path& directory, const std::string& modelID)
{
    std::vector<std::filesystem::directory_entry> children;
    std::error_code error;
    // An unreadable directory or a listing error ends the loop early, leaving only the entries
    // collected so far.
    for (auto it = std::filesystem::directory_iterator(directory, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (!isHidden(it->path())) {
            children.push_back(*it);
        }
    }
    std::sort(children.begin(), children.end(),
        [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& child : children) {
        // Each child is tested as a payload before it is searched, so a valid directory named "a"
        // is returned without looking inside it.
        if (WhisperModelDescriptor{modelID, child.path()}.isValid()) {
            return child.path();
        }
        std::error_code statusError;
        // Linked directories are not entered, so the search stays inside the tree and cannot loop.
        if (child.is_directory(statusError) && !child.is_symlink(statusError)) {
            if (auto found = findPayload(child.path(), modelID)) {
                return found;
            }
        }
    }
    return std::nullopt;
}

std::string lowercased(std::string text)
{
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

} // namespace

ModelInstallManager::ModelInstallManager(std::filesystem::path modelsRoot, ModelArtifact artifact)
    : modelsRoot_(std::move(modelsRoot))
    , artifact_(std::move(artifact))
    , strand_(asio::make_strand(Executor(thread_.get_executor())))
{
    std::error_code ignored;
    // A failure here is ignored; the artifact then just reads as not installed.
    std::filesystem::create_directories(modelsRoot_, ignored);
    // Set directly because nothing runs on the strand yet.
    state_ = {artifact_, isInstalled() ? ModelInstallStatus::ready : ModelInstallStatus::notInstalled, std::nullopt};
}

ModelInstallManager::~ModelInstallManager()
{
    // Waits for thread_ before the members its work may use are destroyed.
    thread_.join();
}

std::filesystem::path ModelInstallManager::installDirectory() const
{
    return modelsRoot_ / artifact_.relativeInstallPath;
}

bool ModelInstallManager::isInstalled() const
{
    return WhisperModelDescriptor{artifact_.id, installDirectory()}.isValid();
}

asio::awaitable<ModelInstallSnapshot> ModelInstallManager::snapshot()
{
    // Runs the read on the strand and resumes the caller once it has the copy.
    co_return co_await asio::co_spawn(strand_, doSnapshot(), asio::use_awaitable);
}

asio::awaitable<ModelInstallSnapshot> ModelInstallManager::doSnapshot()
{
    co_return state_;
}

asio::awaitable<void> ModelInstallManager::refresh()
{
    co_await asio::co_spawn(strand_, doRefresh(), asio::use_awaitable);
}

asio::awaitable<void> ModelInstallManager::doRefresh()
{
    refreshNow();
    co_return;
}

void ModelInstallManager::refreshNow()
{
    // Also clears any earlier error text; callers are already on the strand.
    state_ = {artifact_, isInstalled() ? ModelInstallStatus::ready : ModelInstallStatus::notInstalled, std::nullopt};
}

asio::awaitable<void> ModelInstallManager::importDirectory(std::filesystem::path directory)
{
    co_await asio::co_spawn(strand_, doImport(std::move(directory)), asio::use_awaitable);
}

asio::awaitable<void> ModelInstallManager::doImport(std::filesystem::path directory)
{
    importNow(directory);
    co_return;
}

void ModelInstallManager::importNow(const std::filesystem::path& directory)
{
    // verifying is shown while the payload is searched and copied in.
    state_ = {artifact_, ModelInstallStatus::verifying, std::nullopt};
    std::optional<std::filesystem::path> payload;
    // The given directory is accepted as the payload itself before its subdirectories are
    // searched.
    if (WhisperModelDescriptor{artifact_.id, directory}.isValid()) {
        payload = directory;
    } else {
        payload = findPayload(directory, artifact_.id);
    }
    if (!payload) {
        throw ModelInstallError::modelPayloadMissing();
    }
    DirectoryReplacement::replace(installDirectory(), *payload);
    refreshNow();
    // The copy is validated again at the install path; a copy that does not validate there counts
    // as a missing payload.
    if (state_.status != ModelInstallStatus::ready) {
        throw ModelInstallError::modelPayloadMissing();
    }
}

asio::awaitable<void> ModelInstallManager::downloadAndInstall(
    ModelDownloadSession session, ModelDownloadProgressHandler progress)
{
    co_await asio::co_spawn(strand_, doDownloadAndInstall(std::move(session), std::move(progress)), asio::use_awaitable);
}

asio::awaitable<void> ModelInstallManager::doDownloadAndInstall(
    ModelDownloadSession session, ModelDownloadProgressHandler progress)
{
    // Thrown before state_ changes, so the earlier status stays visible.
    if (!artifact_.downloadURL) {
        throw ModelInstallError::missingDownloadURL();
    }
    state_ = {artifact_, ModelInstallStatus::downloading, std::nullopt};
    std::optional<DownloadedArchive> archive;
    std::exception_ptr failure;
    try {
        archive = co_await downloadArchive(*artifact_.downloadURL, artifact_.compressedSizeBytes, session, progress);
        checkDownloadedArchive(*archive, artifact_.sha256);
        state_ = {artifact_, ModelInstallStatus::verifying, std::nullopt};
        const auto extraction = extractAndScan(archive->file, session);
        // The archive is no longer needed; free its space before the copy.
        std::error_code ignored;
        std::filesystem::remove(archive->file, ignored);
        try {
            // A failed import still removes the extraction before the error moves on to the outer
            // handler.
            importNow(extraction);
        } catch (...) {
            std::filesystem::remove_all(extraction, ignored);
            throw;
        }
        std::filesystem::remove_all(extraction, ignored);
    } catch (...) {
        // Keeping the exception lets the archive cleanup below run once for success and failure
        // alike, then the failed state is set before it is rethrown.
        failure = std::current_exception();
    }
    if (archive) {
        std::error_code ignored;
        // Removing an already deleted file only sets the ignored error code.
        std::filesystem::remove(archive->file, ignored);
    }
    if (failure) {
        state_ = {artifact_, ModelInstallStatus::failed, describeError(failure).description};
        std::rethrow_exception(failure);
    }
}

asio::awaitable<ModelInstallManager::DownloadedArchive> ModelInstallManager::downloadArchive(std::string url,
    std::optional<std::int64_t> expectedBytes, ModelDownloadSession session, ModelDownloadProgressHandler progress)
{
    // A declared size of 0 says nothing about the body; only a positive one bounds it.
    std::optional<std::int64_t> maxBytes;
    if (expectedBytes && *expectedBytes > 0) {
        maxBytes = expectedBytes;
    }
    // A named callable: GCC 12 destroys some temporaries of a co_await expression twice.
    auto transfer = [url = std::move(url), expectedBytes, maxBytes, session = std::move(session),
                        progress = std::move(progress)]() -> DownloadedArchive {
        // A fresh UUID per download keeps concurrent or leftover files from colliding in the
        // session's private directory.
        const auto file = AssetTransfer::privateTemporaryDirectory(session) / makeUuidString();
        // expectedBytes is passed even when it yields no limit: a declared 0 gives maxBytes
        // nullopt but still reaches downloadToFile.
        auto response = AssetTransfer::downloadToFile(url, file, maxBytes, expectedBytes, session, progress);
        return DownloadedArchive{file, std::move(response)};
    };
    co_return co_await runOnOwnThread(std::move(transfer));
}

void ModelInstallManager::checkDownloadedArchive(
    const DownloadedArchive& archive, const std::optional<std::string>& expectedSHA256)
{
    if (!archive.response.isSuccess()) {
        // The status is checked before hashing; a 404 fails as "HTTP status 404".
        throw ModelInstallError::invalidArchive("HTTP status " + std::to_string(archive.response.statusCode));
    }
    // Without an expected hash the check is skipped; otherwise the manifest's value is lowercased
    // first, so "AB12…" compares as "ab12…".
    if (expectedSHA256 && sha256File(archive.file) != lowercased(*expectedSHA256)) {
        throw ModelInstallError::checksumMismatch();
    }
}

std::filesystem::path ModelInstallManager::extractAndScan(
    const std::filesystem::path& archive, const ModelDownloadSession& session)
{
    const auto directory = AssetTransfer::privateTemporaryDirectory(session) / makeUuidString();
    // Mode 0700 keeps the extracted files to this user; mkdir fails if the name already exists.
    if (::mkdir(directory.c_str(), 0700) != 0) {
        throwFileError("Cannot create the extraction directory", directory);
    }
    try {
        ModelArchiveExtractor::extract(archive, directory, session.extractionLimits);
        rejectExecutableCode(directory);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
        throw;
    }
    return directory;
}

std::string ModelInstallManager::sha256File(const std::filesystem::path& file)
{
    // Returns the hex SHA-256 of the whole file, hashed in 1 MiB reads with EINTR retried; an
    // empty file gives the hash of no bytes.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        throwFileError("Cannot open the file to hash", file);
    }
    Digest hash(Digest::Algorithm::sha256);
    std::vector<char> chunk(kHashChunkBytes);
    while (true) {
        const auto n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwFileError("Cannot read the file to hash", file);
        }
        if (n == 0) {
            break;
        }
        hash.update(chunk.data(), static_cast<std::size_t>(n));
    }
    return hash.hex();
}

std::string ModelInstallManager::sha256(std::string_view data)
{
    Digest hash(Digest::Algorithm::sha256);
    hash.update(data.data(), data.size());
    return hash.hex();
}

void ModelInstallManager::rejectExecutableCode(const std::filesystem::path& directory)
{
    namespace fs = std::filesystem;
    std::error_code error;
    // A tree that cannot be walked might hide anything: that fails the scan.
    fs::recursive_directory_iterator it(directory, error);
    if (error) {
        throw fs::filesystem_error("Cannot walk the extracted model", directory, error);
    }
    // increment(error) records a failure that is checked at the top of the next pass.
    for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error) {
            throw fs::filesystem_error("Cannot walk the extracted model", directory, error);
        }
        // symlink_status does not follow links, so only real regular files are checked and links
        // or directories are skipped.
        const auto status = it->symlink_status();
        if (!fs::is_regular_file(status)) {
            continue;
        }
        const auto executeBits = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
        // Either sign rejects a file: mode 0755 fails on its execute bits, and a 0644 file
        // starting with "#!/bin/sh" fails on its first bytes.
        if ((status.permissions() & executeBits) != fs::perms::none
            || startsWithExecutableMagic(leadingBytes(it->path(), 4))) {
            throw ModelInstallError::executableCodeInModelArchive(it->path().string());
        }
    }
    // An increment that failed and ended the walk leaves the loop without the check at its top, so
    // it is repeated here.
    if (error) {
        throw fs::filesystem_error("Cannot walk the extracted model", directory, error);
    }
}

} // namespace hushnote
