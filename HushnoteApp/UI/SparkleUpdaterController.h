#pragma once

#include "Foundation/Async.h"
#include "HushnoteApp/Platform/Workspace.h"
#include "HushnoteApp/Updater.h"
#include "HushnoteApp/UI/UpdateNotifier.h"

#include <QString>

#include <functional>
#include <memory>

namespace hushnote::ui {

// The recovery alert shown when an update cannot replace the installed application.
class RecoveryPrompt {
public:
    enum class Choice { openInstructions, tryAgain, later };
    struct Texts {
        std::string message;
        std::string informative;
        // In order: first, second and third button.
        std::string buttons[3];
    };
    virtual ~RecoveryPrompt() = default;
    // Modal.
    virtual Choice run(const Texts& texts) = 0;
};

class MessageBoxRecoveryPrompt final : public RecoveryPrompt {
public:
    Choice run(const Texts& texts) override;
};

// The application's side of updating: owns the updater, is its delegate, announces updates
// found in the background with the tray badge "1" and a notification, clears both once the
// user has seen the update, and guides the user when an update cannot replace the installed
// application (once per run, unless the user chose "Try Again"). Main loop only; the
// services must outlive it.
class SparkleUpdaterController final : public UpdaterDelegate {
public:
    struct Services {
        UpdateNotifier& notifier;
        RecoveryPrompt& recovery;
        Workspace& workspace;
        // Shows `badge` on the tray icon ("" removes it).
        std::function<void(const QString& badge)> setBadge;
        // Puts the tray window away before a prompt covers it.
        std::function<void()> hideWindow;
        // The page that explains how to let Hushnote update itself.
        std::string installationHelpURL;
    };
    using UpdaterFactory = std::function<std::unique_ptr<Updater>(UpdaterDelegate&)>;

    static constexpr const char* kNotificationIdentifier = "HushnoteUpdateAvailable";
    static const RecoveryPrompt::Texts& recoveryTexts();

    // Creates the updater through `makeUpdater` and starts it.
    SparkleUpdaterController(Executor mainLoop, Services services, const UpdaterFactory& makeUpdater);
    ~SparkleUpdaterController() override;

    // A check the user asked for.
    void checkForUpdates();
    bool didShowAppManagementRecovery() const { return didShowAppManagementRecovery_; }
    Updater* controller() const { return controller_.get(); }

    // A response to one of our notifications.
    void notificationResponse(const std::string& identifier, const std::string& action);

    void updaterWillScheduleUpdateCheck() override;
    void updaterDidAbort(const std::exception_ptr& error) override;
    bool supportsGentleScheduledUpdateReminders() const override { return true; }
    void userDriverWillShowModalAlert() override;
    void userDriverDidShowModalAlert() override;
    void userDriverWillHandleShowingUpdate(const AppcastItem& item, bool userInitiated) override;
    void userDriverDidReceiveUserAttention(const AppcastItem& item) override;
    void userDriverWillFinishUpdateSession() override;

private:
    void prepareToShowPrompt();
    void checkSoon();
    void showAppManagementRecovery();

    Executor mainLoop_;
    Services services_;
    std::unique_ptr<Updater> controller_;
    bool didShowAppManagementRecovery_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace hushnote::ui
