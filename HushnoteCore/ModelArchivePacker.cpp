/*
 * Packs a model directory into a zip archive for publication and describes it as a manifest entry.
 * pack refuses a missing source or an existing archive path, rejects trees holding executable code
 * before anything is written, leaves out Hushnote's marker files and returns the archive's size
 * and SHA-256. manifestEntry turns that result plus the caller's identifiers into the JSON object.
 */
#include "HushnoteCore/ModelArchivePacker.h"

#include "HushnoteCore/DirectoryArchiver.h"
#include "HushnoteCore/ModelInstallManager.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace hushnote {

namespace fs = std::filesystem;

ModelArchivePacker::PackedArchive ModelArchivePacker::pack(const fs::path& sourceDirectory, const fs::path& archive)
{
    if (!fs::is_directory(sourceDirectory)) {
        throw std::invalid_argument("Not a directory: " + sourceDirectory.string());
    }
    // symlink_status makes even a dangling link at the archive path count as existing.
    if (fs::exists(fs::symlink_status(archive))) {
        throw std::invalid_argument("The archive already exists: " + archive.string());
    }
    // Runs before writeZip, so a rejected tree leaves no archive behind.
    ModelInstallManager::rejectExecutableCode(sourceDirectory);
    // Hushnote's own marker files stay out of published archives.
    DirectoryArchiver::writeZip(sourceDirectory, archive,
        [](const fs::path& relative) { return !relative.filename().string().starts_with(".hushnote-"); });
    return PackedArchive{static_cast<std::int64_t>(fs::file_size(archive)), ModelInstallManager::sha256File(archive)};
}

nlohmann::json ModelArchivePacker::manifestEntry(const std::string& kind, const std::string& id,
    const std::string& version, const std::string& relativeInstallPath, const std::string& downloadPath,
    const PackedArchive& packed)
{
    return nlohmann::json{
        {"id", id},
        {"kind", kind},
        {"version", version},
        {"relativeInstallPath", relativeInstallPath},
        {"downloadPath", downloadPath},
        {"compressedSizeBytes", packed.sizeBytes},
        {"sha256", packed.sha256},
        {"published", true},
    };
}

} // namespace hushnote
