/*
 * Builds and owns every UI part in one Parts struct behind a unique_ptr, so the header needs only
 * forward declarations. Parts' constructor wires the window's actions to the coordinator and gives
 * the coordinator its support services. It then creates the update controller, whose factory
 * builds a FeedUpdater from Info.json settings and the current installation layout. Members are
 * constructed in declaration order and destroyed in reverse, so the updater goes first.
 */
#include "HushnoteApp/UI/TrayInterface.h"

#include "HushnoteApp/AppCoordinator.h"
#include "HushnoteApp/ApplicationPaths.h"
#include "HushnoteApp/Platform/XdgWorkspace.h"
#include "HushnoteApp/UI/DBusNotifications.h"
#include "HushnoteApp/UI/DiagnosticsView.h"
#include "HushnoteApp/UI/FeedUpdater.h"
#include "HushnoteApp/UI/SparkleUpdaterController.h"
#include "HushnoteApp/UI/TrayIcon.h"
#include "HushnoteApp/UI/WordsAndHistoryDialog.h"

#include <QCoreApplication>
#include <QProcess>
#include <QUrl>

namespace hushnote::ui {

namespace {

// Returns the HushnoteSupportEmail entry from Info.json, or an empty string when there is none. An
// empty address turns off the window's support-address flag.
std::string supportAddress(const std::filesystem::path& resourceDirectory)
{
    const auto info = readInfoDictionary(resourceDirectory / "Info.json");
    const auto address = info.find("HushnoteSupportEmail");
    // No invented fallback: without a configured desk the report is only saved and shown.
    return address != info.end() ? address->second : std::string();
}

// Builds a file URL for resources/help/<name>, fully percent-encoded; a space becomes %20.
std::string helpPage(const std::filesystem::path& resources, const char* name)
{
    return QUrl::fromLocalFile(QString::fromStdString((resources / "help" / name).string()))
        .toString(QUrl::FullyEncoded)
        .toStdString();
}

} // namespace

struct TrayInterface::Parts {
    Parts(Executor mainLoop, AppCoordinator& coordinator, DiagnosticsStore& store, Workspace& workspace,
        const std::filesystem::path& resources, const std::string& keyName)
        : view(store,
              DiagnosticsViewActions{[&coordinator] { coordinator.requestAccessibility(); },
                  [&coordinator] { coordinator.requestMicrophone(); },
                  [&coordinator] { coordinator.openDiagnosticsFolder(); },
                  [&coordinator] { coordinator.contactSupport(); },
                  [&coordinator] { coordinator.copyLastTranscript(); }, [&coordinator] { coordinator.refresh(); },
                  [&coordinator] { coordinator.toggleLaunchAtLogin(); },
                  [this] {
                      // Captures this rather than the updater. The updater is made in the
                      // constructor body, after the view, so the action looks it up on each click
                      // and does nothing while it is null.
                      if (updater) {
                          updater->checkForUpdates();
                      }
                  },
                  // Stops the clean-up server before the application ends, as quitting should.
                  [&coordinator] { coordinator.quit(); },
                  [&workspace, page = helpPage(resources, "cleanup.html")] { workspace.open(page); },
                  [&coordinator](const std::string& name) { coordinator.downloadSpeechModel(name); },
                  [this, &coordinator, &store] {
                      // The dialog is made on the first request and kept. Later requests reuse it
                      // and bring it to the front.
                      if (!wordsAndHistory) {
                          wordsAndHistory = std::make_unique<WordsAndHistoryDialog>(coordinator, store);
                      }
                      wordsAndHistory->show();
                      wordsAndHistory->raise();
                      wordsAndHistory->activateWindow();
                  },
                  [&coordinator](bool enabled) { coordinator.chooseLivePreview(enabled); }},
              QString::fromStdString(keyName))
        , tray(store, view)
    {
        const auto address = supportAddress(resources);
        // The composer member is already constructed by this point, since it is declared first.
        // The address may be empty.
        coordinator.setSupportServices(SupportServices{workspace, composer, address});
        view.setSupportAddressConfigured(!address.empty());

        FeedUpdater::Options options;
        options.settings = UpdaterSettings::fromInfoFile(resources / "Info.json");
        options.layout = InstallationLayout::current();
        // Captures the layout by value. Relaunch starts executableDirectory/hushnote detached with
        // no arguments, then quits the event loop.
        options.relaunch = [layout = options.layout] {
            QProcess::startDetached(QString::fromStdString((layout.executableDirectory / "hushnote").string()), {});
            QCoreApplication::quit();
        };
        const auto updatesPage = helpPage(resources, "updates.html");
        // The badge goes to the tray, hideWindow hides the view, and the updates help page is the
        // recovery prompt's "Show How" target.
        updater = std::make_unique<SparkleUpdaterController>(mainLoop,
            SparkleUpdaterController::Services{notifications, recovery, workspace,
                [this](const QString& badge) { tray.setBadge(badge); }, [this] { view.hide(); }, updatesPage},
            [this, mainLoop, options](UpdaterDelegate& delegate) {
                // Called inside the controller's constructor. It copies options and mainLoop and
                // hands the driver by reference.
                return std::make_unique<FeedUpdater>(mainLoop, options, delegate, driver);
            });
    }

    XdgEmailComposer composer;
    // Made at its first opening.
    std::unique_ptr<WordsAndHistoryDialog> wordsAndHistory;
    // Declared before the tray, because the tray takes the view as its window in its constructor.
    DiagnosticsView view;
    TrayIcon tray;
    DBusNotifications notifications;
    MessageBoxUserDriver driver;
    MessageBoxRecoveryPrompt recovery;
    // Declared last, so it is destroyed first, while the notifications, recovery prompt and driver
    // it uses still exist.
    std::unique_ptr<SparkleUpdaterController> updater;
};

TrayInterface::TrayInterface(Executor mainLoop, AppCoordinator& coordinator, DiagnosticsStore& store,
    Workspace& workspace, const std::filesystem::path& resourceDirectory, const std::string& dictationKeyName)
    : parts_(std::make_unique<Parts>(
          std::move(mainLoop), coordinator, store, workspace, resourceDirectory, dictationKeyName))
{
}

// Defaulted here, where Parts is a complete type, so the unique_ptr can destroy it.
TrayInterface::~TrayInterface() = default;

DiagnosticsView& TrayInterface::window()
{
    return parts_->view;
}

TrayIcon& TrayInterface::trayIcon()
{
    return parts_->tray;
}

SparkleUpdaterController& TrayInterface::updaterController()
{
    // The updater is created unconditionally in Parts' constructor, so this dereference always has
    // an object.
    return *parts_->updater;
}

} // namespace hushnote::ui
