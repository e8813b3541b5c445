/*
 * Compares build numbers, picks the newest update in a feed and installs one: the archive is
 * downloaded into a scratch directory, then its length and signature are checked, it is unpacked
 * and its layout checked, and the install directories are probed for writability. Only after all
 * of that are the programs staged and the resources replaced. Each failure is turned into an
 * UpdaterError kind, and ScratchDirectory deletes the scratch tree on every exit.
 */
#include "HushnoteApp/UpdateInstaller.h"

#include "Foundation/FileIO.h"
#include "Foundation/Uuid.h"
#include "HushnoteApp/ApplicationPaths.h"
#include "HushnoteApp/UpdaterError.h"
#include "HushnoteCore/DirectoryReplacement.h"
#include "HushnoteCore/ManifestSignature.h"
#include "HushnoteCore/ModelArchiveExtractor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace hushnote {

namespace fs = std::filesystem;
using Kind = UpdaterError::Kind;

namespace {

// Empty parts are kept: "1..2" gives {"1", "", "2"}, "1." gives {"1", ""} and "" gives {""}.
std::vector<std::string> splitVersion(const std::string& version)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= version.size()) {
        const auto dot = version.find('.', start);
        parts.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    return parts;
}

// The cast to unsigned char keeps std::isdigit defined for bytes above 127.
bool isNumber(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "1.2" passes; "1.2-beta", "1..2" and "" fail, since an empty part is not a number.
bool isBuildNumber(const std::string& version)
{
    const auto parts = splitVersion(version);
    return std::all_of(parts.begin(), parts.end(), isNumber);
}

// Numbers are compared as digit strings without leading zeros, so arbitrarily long parts cannot
// overflow: "007" against "10" becomes "7" against "10", and the shorter one is smaller. An
// all-zero part becomes empty, so "0" equals "00".
int compareParts(const std::string& a, const std::string& b)
{
    if (isNumber(a) && isNumber(b)) {
        const auto strippedA = a.substr(std::min(a.find_first_not_of('0'), a.size()));
        const auto strippedB = b.substr(std::min(b.find_first_not_of('0'), b.size()));
        if (strippedA.size() != strippedB.size()) {
            return strippedA.size() < strippedB.size() ? -1 : 1;
        }
        // Digit strings of equal length order the same lexicographically as numerically.
        return strippedA.compare(strippedB) < 0 ? -1 : (strippedA == strippedB ? 0 : 1);
    }
    // A part that is not a number compares bytewise.
    return a < b ? -1 : (a == b ? 0 : 1);
}

// Removes a directory tree on every way out.
struct ScratchDirectory {
    fs::path path;
    ~ScratchDirectory()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// Only these errno values count as the installation refusing this user; any other failure is
// installationFailed.
bool refusedByPermissions(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

// Can this user create files in `directory`? Tried for real: access() says yes to root even
// on read-only mounts.
void requireWritable(const fs::path& directory)
{
    // The random name and O_EXCL make the probe a new file, never an existing one.
    const auto probe = directory / (".hushnote-update-probe-" + makeUuidString());
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw UpdaterError(refusedByPermissions(errno) ? Kind::installationNotWritable : Kind::installationFailed);
    }
    ::close(fd);
    ::unlink(probe.c_str());
}

// The programs of an unpacked update, checked against what an update may carry.
std::vector<fs::path> checkLayout(const fs::path& root, const std::string& version, const std::string& installedVersion)
{
    // Only bin and share may sit at the top; a missing share or bin makes the iterator throw,
    // which install() reports as archiveInvalid.
    for (const auto& entry : fs::directory_iterator(root)) {
        const auto name = entry.path().filename().string();
        if (name != "bin" && name != "share") {
            throw UpdaterError(Kind::archiveInvalid);
        }
    }
    for (const auto& entry : fs::directory_iterator(root / "share")) {
        if (entry.path().filename() != "hushnote") {
            throw UpdaterError(Kind::archiveInvalid);
        }
    }
    const auto info = readInfoDictionary(root / "share" / "hushnote" / "Info.json");
    const auto bundleVersion = info.find("CFBundleVersion");
    // The archive's build must equal the feed item's version exactly, as strings.
    if (bundleVersion == info.end() || bundleVersion->second != version) {
        throw UpdaterError(Kind::archiveInvalid);
    }
    if (compareVersions(bundleVersion->second, installedVersion) <= 0) {
        throw UpdaterError(Kind::versionNotNewer);
    }
    std::vector<fs::path> programs;
    for (const auto& entry : fs::directory_iterator(root / "bin")) {
        const auto name = entry.path().filename().string();
        // Each entry in bin must be a regular file named hushnote or hushnote-something.
        if (!(name == "hushnote" || name.starts_with("hushnote-")) || !entry.is_regular_file()) {
            throw UpdaterError(Kind::archiveInvalid);
        }
        programs.push_back(entry.path());
    }
    // The main program must exist and be executable by its owner.
    if (!fs::is_regular_file(root / "bin" / "hushnote")
        || (fs::status(root / "bin" / "hushnote").permissions() & fs::perms::owner_exec) == fs::perms::none) {
        throw UpdaterError(Kind::archiveInvalid);
    }
    return programs;
}

} // namespace

InstallationLayout InstallationLayout::current()
{
    std::error_code error;
    const auto executable = fs::read_symlink("/proc/self/exe", error);
    // When /proc/self/exe cannot be read, the working directory stands in for the executable's
    // directory.
    return InstallationLayout{error ? fs::current_path() : executable.parent_path(), ApplicationPaths::resourceDirectory()};
}

int compareVersions(const std::string& a, const std::string& b)
{
    const auto left = splitVersion(a);
    const auto right = splitVersion(b);
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        // A missing part counts as "0", so "1.2" equals "1.2.0"; "1.10" against "1.9" compares
        // "10" with "9" and returns 1.
        const int order = compareParts(i < left.size() ? left[i] : "0", i < right.size() ? right[i] : "0");
        if (order != 0) {
            return order;
        }
    }
    return 0;
}

std::optional<AppcastItem> newestUpdate(const std::vector<AppcastItem>& items, const std::string& installedVersion)
{
    if (!isBuildNumber(installedVersion)) {
        return std::nullopt;
    }
    std::optional<AppcastItem> newest;
    // Items that are not build numbers are skipped; among equal versions the first one listed is
    // kept.
    for (const auto& item : items) {
        if (isBuildNumber(item.version) && compareVersions(item.version, installedVersion) > 0
            && (!newest || compareVersions(item.version, newest->version) > 0)) {
            newest = item;
        }
    }
    return newest;
}

void UpdateInstaller::install(const AppcastItem& item, const std::string& publicKeyBase64,
    const std::string& installedVersion, const InstallationLayout& layout, const ModelDownloadSession& session)
{
    // Checked again here, since install() can be called with any item.
    if (!isBuildNumber(item.version) || compareVersions(item.version, installedVersion) <= 0) {
        throw UpdaterError(Kind::versionNotNewer);
    }
    // The announced length bounds the download; without one it could fill the disk.
    if (item.length <= 0) {
        throw UpdaterError(Kind::downloadFailed);
    }
    fs::path scratchRoot;
    try {
        // Only filesystem errors are mapped here; they mean the scratch space could not be made.
        scratchRoot = AssetTransfer::privateTemporaryDirectory(session) / ("update-" + makeUuidString());
        fs::create_directory(scratchRoot);
    } catch (const fs::filesystem_error&) {
        throw UpdaterError(Kind::installationFailed);
    }
    // From here on, every exit, thrown or not, removes scratchRoot.
    ScratchDirectory scratch{scratchRoot};
    const auto archive = scratch.path / "update.zip";
    try {
        const auto response
            = AssetTransfer::downloadToFile(item.archiveURL, archive, item.length, item.length, session, {});
        if (!response.isSuccess()) {
            throw UpdaterError(Kind::downloadFailed);
        }
    } catch (const UpdaterError&) {
        throw;
    } catch (const std::exception&) {
        throw UpdaterError(Kind::downloadFailed);
    }
    std::error_code sizeError;
    // The file must be exactly the announced length; a size that cannot be read also fails.
    if (static_cast<std::int64_t>(fs::file_size(archive, sizeError)) != item.length || sizeError) {
        throw UpdaterError(Kind::downloadFailed);
    }
    // Nothing from the archive is looked at before its signature holds.
    try {
        ManifestSignature::verifyFile(archive, item.edSignature, publicKeyBase64);
    } catch (const fs::filesystem_error&) {
        throw UpdaterError(Kind::downloadFailed);
    } catch (const std::exception&) {
        throw UpdaterError(Kind::signatureInvalid);
    }

    const auto unpacked = scratch.path / "unpacked";
    std::vector<fs::path> programs;
    try {
        fs::create_directory(unpacked);
        // An extraction or layout error other than an UpdaterError, such as a missing share
        // directory, becomes archiveInvalid.
        ModelArchiveExtractor::extract(archive, unpacked, session.extractionLimits);
        programs = checkLayout(unpacked, item.version, installedVersion);
    } catch (const UpdaterError&) {
        throw;
    } catch (const std::exception&) {
        throw UpdaterError(Kind::archiveInvalid);
    }

    // Both probes throw UpdaterError themselves, before anything is staged.
    requireWritable(layout.executableDirectory);
    requireWritable(layout.resourceDirectory.parent_path());
    // Programs are staged beside their final place first, so the likely failures (space,
    // permissions) strike before anything installed has changed.
    std::vector<std::pair<fs::path, fs::path>> staged;
    // Staged copies that were already renamed are gone from `from`, so their removal fails and is
    // ignored.
    const auto discardStaged = [&] {
        for (const auto& [from, to] : staged) {
            std::error_code ignored;
            fs::remove(from, ignored);
        }
    };
    try {
        for (const auto& program : programs) {
            const auto target = layout.executableDirectory / program.filename();
            // A hidden, uniquely named copy in the same directory keeps the later rename on one
            // filesystem.
            const auto staging = layout.executableDirectory / ("." + program.filename().string() + "-" + makeUuidString());
            fs::copy_file(program, staging);
            staged.emplace_back(staging, target);
        }
        DirectoryReplacement::replace(layout.resourceDirectory, unpacked / "share" / "hushnote");
        // A rename replaces a running executable safely: the running process keeps its inode.
        for (const auto& [from, to] : staged) {
            fs::rename(from, to);
        }
    } catch (const fs::filesystem_error& error) {
        // Only filesystem errors are caught; the error's code decides between
        // installationNotWritable and installationFailed.
        discardStaged();
        throw UpdaterError(refusedByPermissions(error.code().value()) ? Kind::installationNotWritable
                                                                     : Kind::installationFailed);
    }
}

} // namespace hushnote
