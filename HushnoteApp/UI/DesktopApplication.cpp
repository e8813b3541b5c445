#include "HushnoteApp/UI/DesktopApplication.h"

#include "Foundation/ClosableContext.h"
#include "Foundation/MainLoop.h"
#include "HushnoteApp/AppCoordinator.h"
#include "HushnoteApp/ApplicationPaths.h"
#include "HushnoteApp/DictationKey.h"
#include "HushnoteApp/LaunchAtLoginController.h"
#include "HushnoteApp/MicrophoneRecorder.h"
#include "HushnoteApp/Platform/DesktopPermissions.h"
#include "HushnoteApp/Platform/PulseAudioCaptureSource.h"
#include "HushnoteApp/Platform/SingleInstance.h"
#include "HushnoteApp/Platform/TerminalWindowClasses.h"
#include "HushnoteApp/Platform/XInput2KeySource.h"
#include "HushnoteApp/Platform/XTestKeystrokeSender.h"
#include "HushnoteApp/Platform/XdgWorkspace.h"
#include "HushnoteApp/TextInserter.h"
#include "HushnoteApp/UI/DesktopInputPaths.h"
#include "HushnoteApp/UI/QtClipboard.h"
#include "HushnoteApp/UI/QtLoopBackend.h"
#include "HushnoteApp/UI/RecordingToast.h"
#include "HushnoteApp/UI/TrayIcon.h"
#include "HushnoteCore/LoopbackHttpSession.h"
#include "HushnoteApp/UI/TrayInterface.h"

#include <QApplication>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QUrl>

#include <asio/signal_set.hpp>
#include <asio/thread_pool.hpp>

#include <csignal>
#include <cstdlib>
#include <string_view>

namespace hushnote::ui {

using Level = DiagnosticsLogEvent::Level;

namespace {

std::string helpURL(const std::filesystem::path& resources, const char* page)
{
    return QUrl::fromLocalFile(QString::fromStdString((resources / "help" / page).string()))
        .toString(QUrl::FullyEncoded)
        .toStdString();
}

} // namespace

struct DesktopApplication::Parts {
    explicit Parts(DesktopOptions options)
        : options(std::move(options))
        , facts(SystemFacts::current(this->options.resourceDirectory))
        , diagnostics(permissions, facts)
        , metricsStore(this->options.appSupportDirectory / "metrics.json", 20)
        , logger(this->options.appSupportDirectory / "logs", clock)
        , recorder(mainLoop, permissions, microphoneSource, MicrophoneRecorder::defaultDirectory(), clock)
        , inserter(mainLoop, clipboard, inputPaths.keystrokes(), &inputPaths.notifications())
        , coordinator(mainLoop,
              CoordinatorComponents{
                  diagnostics, monitor, recorder, inserter, clipboard, metricsStore, logger, clock})
        , signals(mainLoop, SIGINT, SIGTERM)
    {
    }

    void start();
    void watchDictationKey();
    void awaitTermination();
    asio::awaitable<void> checkMicrophone();
    asio::awaitable<void> enableLaunchAtLoginSoon();
    void startLocalRuntimes();

    DesktopOptions options;
    // The pools outlive the main loop: work the loop still holds when it is destroyed (a
    // status refresh owning the clean-up providers) uses strands of these pools.
    Closable<asio::thread_pool> blocking{2};
    // The managed server, its provider and the orchestrator: off the GUI thread, which waits
    // for the server's stop when the application quits.
    Closable<asio::thread_pool> runtimes{2};
    QtLoopBackend backend;
    MainLoopContext context{backend};
    Executor mainLoop{context.get_executor()};
    std::shared_ptr<LoopbackHttpSession> httpSession = std::make_shared<LoopbackHttpSession>();
    SystemClock clock;
    std::optional<std::string> invalidKeyName;
    DictationKey key = dictationKeyFromEnvironment(&invalidKeyName);
    DesktopInputPaths inputPaths{
        mainLoop, key, DesktopSession::current(), QDBusConnection::sessionBus(), options.inputPaths};
    PulseAudioCaptureSource microphoneSource;
    LaunchAtLoginController launchAtLogin = LaunchAtLoginController::forCurrentUser();
    DesktopPermissions permissions{blocking.get_executor(), inputPaths.keystrokes(), microphoneSource, launchAtLogin};
    XdgWorkspace workspace;
    SystemFacts facts;
    DiagnosticsStore diagnostics;
    FlowMetricsStore metricsStore;
    DiagnosticsLogger logger;
    FunctionKeyMonitor monitor;
    MicrophoneRecorder recorder;
    QtClipboard clipboard;
    TextInserter inserter;
    RecordingToastController toast;
    AppCoordinator coordinator;
    asio::signal_set signals;
    QObject context_object;
    std::unique_ptr<TrayInterface> tray;
};

void DesktopApplication::Parts::start()
{
    diagnostics.setMetrics(metricsStore.snapshot());
    logger.record(Level::info, "lifecycle", "Application started",
        {{"appVersion", facts.appVersion}, {"macOS", facts.macOSVersion}, {"memoryBytes", std::to_string(facts.memory)}});
    const auto leftovers = MicrophoneRecorder::deleteLeftoverRecordings(MicrophoneRecorder::defaultDirectory());
    if (!leftovers.empty()) {
        logger.record(Level::info, "lifecycle", "Deleted recordings left by an earlier run",
            {{"count", std::to_string(leftovers.size())}});
    }

    coordinator.setDictationHistory(
        std::make_shared<DictationHistory>(options.appSupportDirectory / DictationHistory::kFileName));
    coordinator.setFocusedWindowClass([this]() -> std::optional<std::string> {
        // Only the X11 paste path can name the window.
        if (auto* x11 = dynamic_cast<XTestKeystrokeSender*>(&inputPaths.keystrokes())) {
            if (const auto names = x11->focusedWindowClass()) {
                return names->second;
            }
        }
        return std::nullopt;
    });
    coordinator.applyUserSettings();
    if (options.transcriber) {
        coordinator.setWhisperTranscriber(options.transcriber);
    }
    if (options.cleaner) {
        coordinator.setCleanupOrchestrator(options.cleaner);
    }
    const auto info = readInfoDictionary(options.resourceDirectory / "Info.json");
    const auto identifier = info.find("CFBundleIdentifier");
    coordinator.setPermissionServices(PermissionServices{permissions, launchAtLogin, workspace, key.displayName(),
        helpURL(options.resourceDirectory, "paste-keystroke.html"), helpURL(options.resourceDirectory, "microphone.html"),
        identifier != info.end() ? identifier->second : "unknown", launchAtLogin.executable().string()});

    watchDictationKey();
    // A stream that ends by itself (microphone unplugged) ends the dictation as a release would.
    recorder.onCaptureEnded = [this] {
        logger.record(Level::warning, "input.microphone", "Microphone stream ended during recording", {});
        monitor.observe(false);
    };
    recorder.onPausedStreamEnded = [this] {
        logger.record(Level::warning, "input.microphone", "Paused microphone stream ended between dictations", {});
    };

    diagnostics.refreshPermissions(false);
    coordinator.logPermissionSnapshot("lifecycle.permissions");
    // A tray application is rarely activated; one of its windows getting the focus counts.
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, &context_object, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) {
            coordinator.applicationDidBecomeActive();
        }
    });
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &context_object,
        [this] { coordinator.stopManagedServerForTermination(); });
    // At the first check of the sound server, so the status shows the microphone's real state.
    spawn(mainLoop, checkMicrophone(), [](std::exception_ptr) {});
    spawn(mainLoop, enableLaunchAtLoginSoon(), [](std::exception_ptr) {});
    awaitTermination();
    tray = std::make_unique<TrayInterface>(
        mainLoop, coordinator, diagnostics, workspace, options.resourceDirectory, key.displayName());
    if (options.instance) {
        // A second start (autostart and the menu, a double click) shows this one instead.
        options.instance->listen(mainLoop, [this] {
            logger.record(Level::info, "lifecycle", "Another start asked for the window", {});
            if (tray) {
                tray->trayIcon().showWindow();
            }
        });
    }
    coordinator.refresh();
    startLocalRuntimes();
}

void DesktopApplication::Parts::startLocalRuntimes()
{
    coordinator.setRecordingToastController(&toast);
    coordinator.setLocalRuntimeServices(
        LocalRuntimeServices{runtimes.get_executor(), httpSession, [] { QCoreApplication::quit(); }});
    coordinator.reportUnwritableAppSupport(options.appSupportDirectory);
    // Returning from the desktop's settings tells a tray application nothing.
    coordinator.startPeriodicRefresh(std::chrono::seconds(30));
    // Stand-ins given by the caller are the runtimes.
    if (!options.transcriber && !options.cleaner) {
        coordinator.configureLocalRuntimesAfterModelInstall(options.appSupportDirectory);
    }
}

asio::awaitable<void> DesktopApplication::Parts::checkMicrophone()
{
    co_await permissions.requestMicrophone();
    diagnostics.refreshPermissions(false);
    // The first dictation then resumes a paused stream instead of connecting.
    recorder.prepare();
}

asio::awaitable<void> DesktopApplication::Parts::enableLaunchAtLoginSoon()
{
    // A wait that ends early still enables it.
    try {
        co_await sleepFor(std::chrono::seconds(1));
    } catch (...) {
    }
    coordinator.enableLaunchAtLogin();
}

void DesktopApplication::Parts::watchDictationKey()
{
    if (invalidKeyName) {
        logger.record(Level::warning, "input.fn", "Unknown dictation key; using Right Ctrl", {{"configuredKey", *invalidKeyName}});
    }
    monitor.onSourceFailure = [this](std::exception_ptr error) {
        logger.error("input.fn", error, "Dictation key source unavailable", {{"key", key.evdevName}});
    };
    inputPaths.install(monitor, logger, diagnostics);
    coordinator.connectFunctionKeyMonitor();
    monitor.start();
    logger.record(Level::info, "input.fn", "Dictation key monitor started", {{"key", key.evdevName}});
}

void DesktopApplication::Parts::awaitTermination()
{
    signals.async_wait([this](const std::error_code& error, int signal) {
        if (error) {
            return;
        }
        logger.record(Level::info, "lifecycle", "Application terminating", {{"signal", std::to_string(signal)}});
        QCoreApplication::quit();
    });
}

DesktopApplication::DesktopApplication(DesktopOptions options) : parts_(std::make_unique<Parts>(std::move(options)))
{
    parts_->start();
}

DesktopApplication::~DesktopApplication()
{
    // No later start's request reaches the parts while they go.
    parts_->options.instance.reset();
    parts_->monitor.stop();
    parts_->tray.reset();
    // Quitting must not leave the dictation on the clipboard.
    parts_->inserter.restoreNow();
    std::error_code ignored;
    parts_->signals.cancel(ignored);
    parts_->blocking.join();
    // Work still queued there (a model pull, a clean-up call) is dropped, not awaited.
    parts_->runtimes.stop();
    parts_->runtimes.join();
    // Queued work refers to the parts: drop it while they still exist.
    dropQueuedWork(parts_->runtimes, parts_->blocking);
    parts_->backend.close();
    parts_.reset();
}

AppCoordinator& DesktopApplication::coordinator()
{
    return parts_->coordinator;
}

DiagnosticsStore& DesktopApplication::diagnostics()
{
    return parts_->diagnostics;
}

DiagnosticsLogger& DesktopApplication::logger()
{
    return parts_->logger;
}

TextInserter& DesktopApplication::textInserter()
{
    return parts_->inserter;
}

MicrophoneRecorder& DesktopApplication::microphoneRecorder()
{
    return parts_->recorder;
}

int runDesktopApplication(int argc, char** argv, std::shared_ptr<SingleInstance> instance)
{
    // Window placement, the overlay and clipboard writes from a background application only
    // work on X11 (XWayland under Wayland).
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication application(argc, argv);
    QApplication::setApplicationName("Hushnote");
    QApplication::setQuitOnLastWindowClosed(false);
    DesktopApplication desktop(DesktopOptions{
        AppCoordinator::appSupportDirectory(), ApplicationPaths::resourceDirectory(), {}, {}, {}, std::move(instance)});
    return QApplication::exec();
}

} // namespace hushnote::ui
