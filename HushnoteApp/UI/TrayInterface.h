#pragma once

#include "Foundation/Async.h"

#include <filesystem>
#include <memory>
#include <string>

namespace hushnote {
class AppCoordinator;
class DiagnosticsStore;
class Workspace;
} // namespace hushnote

namespace hushnote::ui {

class DiagnosticsView;
class SparkleUpdaterController;
class TrayIcon;

// The visible side of the desktop application: the tray icon and its DiagnosticsView window,
// the update controller with its feed updater, dialogs and notifications, and the support
// e-mail composer handed to the coordinator. Settings come from Info.json in
// `resourceDirectory`. Main thread only; the coordinator, store and workspace must outlive it.
class TrayInterface {
public:
    TrayInterface(Executor mainLoop, AppCoordinator& coordinator, DiagnosticsStore& store, Workspace& workspace,
        const std::filesystem::path& resourceDirectory, const std::string& dictationKeyName);
    ~TrayInterface();

    DiagnosticsView& window();
    TrayIcon& trayIcon();
    SparkleUpdaterController& updaterController();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

} // namespace hushnote::ui
