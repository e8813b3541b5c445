#pragma once

#include "HushnoteCore/AssetTransfer.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hushnote {

// One release offered by the update feed.
struct AppcastItem {
    std::string title;
    // The build number that is compared with the installed CFBundleVersion.
    std::string version;
    // What the user is shown ("1.4.0"); the build number where the feed gives none.
    std::string displayVersionString;
    std::string archiveURL;
    // The archive's length in bytes as the feed announces it; an item without a positive one
    // is never installed.
    std::int64_t length = 0;
    // Base64 Ed25519 signature of the archive's bytes.
    std::string edSignature;

    bool operator==(const AppcastItem&) const = default;
};

// Where the running application is installed: <prefix>/bin holds the executables and
// <prefix>/share/hushnote the resources, which is also how update archives are laid out.
struct InstallationLayout {
    std::filesystem::path executableDirectory;
    std::filesystem::path resourceDirectory;

    // The running executable's directory and ApplicationPaths::resourceDirectory().
    static InstallationLayout current();
};

// Dotted build numbers compared part by part, numerically where both parts are numbers
// ("10" after "9", "1.10" after "1.9"); a missing part counts as 0.
int compareVersions(const std::string& a, const std::string& b);

// The newest item strictly newer than `installedVersion`; none when `installedVersion` is
// not a build number (a development build is never replaced).
std::optional<AppcastItem> newestUpdate(const std::vector<AppcastItem>& items, const std::string& installedVersion);

// Downloads, verifies and installs one update. Blocking: run it off the main loop.
struct UpdateInstaller {
    // Refuses an item without a positive length (downloadFailed) before fetching anything.
    // Downloads the item's archive and checks its length and Ed25519 signature under
    // `publicKeyBase64` before anything else; unpacks it into a private temporary directory;
    // requires share/hushnote/Info.json with the item's CFBundleVersion, newer than
    // `installedVersion`, and a bin/hushnote executable, with nothing beside bin/ and
    // share/hushnote/ and only hushnote* programs in bin/. Then replaces the resource
    // directory through a staging copy and each program by an atomic rename. Throws
    // UpdaterError: downloadFailed, signatureInvalid, archiveInvalid, versionNotNewer,
    // installationNotWritable (the installation's directories refuse this user) or
    // installationFailed. Nothing is changed before the checks have passed.
    static void install(const AppcastItem& item, const std::string& publicKeyBase64,
        const std::string& installedVersion, const InstallationLayout& layout, const ModelDownloadSession& session);
};

} // namespace hushnote
