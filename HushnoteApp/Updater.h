#pragma once

#include "HushnoteApp/UpdateInstaller.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <string>

namespace hushnote {

// The updater's deployment settings, from Info.json.
struct UpdaterSettings {
    // "SUFeedURL": the appcast's address; empty turns update checks off.
    std::string feedURL;
    // "SUPublicEDKey": Base64 Ed25519 public key the archives are signed with.
    std::string publicKey;
    // "SUEnableAutomaticChecks".
    bool automaticChecks = true;
    // "SUScheduledCheckInterval", in seconds.
    std::chrono::seconds scheduledCheckInterval{3600};
    // "CFBundleVersion": the installed build number.
    std::string installedVersion;

    // Missing or malformed keys keep the defaults above.
    static UpdaterSettings fromInfoFile(const std::filesystem::path& infoFile);
};

// The moments of an update session the application takes part in. Every call comes on the
// main loop.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;

    // Updater: the next scheduled check has been planned.
    virtual void updaterWillScheduleUpdateCheck() = 0;
    // Updater: the session ended with `error` (an UpdaterError).
    virtual void updaterDidAbort(const std::exception_ptr& error) = 0;

    // User driver: whether background-found updates may be announced by the application
    // itself instead of a prompt.
    virtual bool supportsGentleScheduledUpdateReminders() const = 0;
    // User driver: a modal alert is about to appear / has appeared.
    virtual void userDriverWillShowModalAlert() = 0;
    virtual void userDriverDidShowModalAlert() = 0;
    // User driver: `item` was found; `userInitiated` for a check the user asked for.
    virtual void userDriverWillHandleShowingUpdate(const AppcastItem& item, bool userInitiated) = 0;
    // User driver: the user has seen the update's prompt.
    virtual void userDriverDidReceiveUserAttention(const AppcastItem& item) = 0;
    // User driver: the update session is over.
    virtual void userDriverWillFinishUpdateSession() = 0;
};

// Checks for, downloads and installs updates, telling its delegate about each moment.
class Updater {
public:
    virtual ~Updater() = default;
    // Starts scheduled background checks.
    virtual void start() = 0;
    // A check the user asked for; main loop.
    virtual void checkForUpdates() = 0;
};

} // namespace hushnote
