#pragma once

#include "Foundation/Async.h"
#include "Foundation/Clock.h"
#include "HushnoteApp/DiagnosticsLogger.h"
#include "HushnoteApp/DiagnosticsStore.h"
#include "HushnoteApp/DictationHistory.h"
#include "HushnoteApp/FunctionKeyMonitor.h"
#include "HushnoteApp/LaunchAtLoginController.h"
#include "HushnoteApp/Platform/PlatformServices.h"
#include "HushnoteApp/Platform/Workspace.h"
#include "HushnoteCore/CleanupTypes.h"
#include "HushnoteCore/DictationState.h"
#include "HushnoteCore/AssetTransfer.h"
#include "HushnoteCore/FlowMetrics.h"
#include "HushnoteCore/ModelInstallTypes.h"
#include "HushnoteCore/TranscriptionTypes.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace asio {
class thread_pool;
}

namespace hushnote {

struct RemoteAssetManifest;
class LivePreview;
class WhisperTranscriber;
struct SpeechModelDownloadProgress;
class LoopbackHttpSession;
class ManagedOllamaServer;

// Where model installation finds its inputs. installed() gives the running application's;
// tests point them at fixtures.
struct ModelAssetSources {
    // The application's resources directory (the installed share directory).
    std::optional<std::filesystem::path> bundleResourcesDirectory;
    // The source tree's Resources/ directory.
    std::optional<std::filesystem::path> projectResourcesDirectory;
    // Info.json's string keys ("HushnoteAssetManifestURL", "HushnoteAssetPublicKey", ...).
    std::map<std::string, std::string> info;
    ModelDownloadSession downloadSession;

    static ModelAssetSources installed();
};

// The long-lived components the coordinator drives. The composition root owns them; they
// must outlive the coordinator.
struct CoordinatorComponents {
    DiagnosticsStore& diagnostics;
    FunctionKeyMonitor& functionKeyMonitor;
    AudioRecorder& microphoneRecorder;
    TextInsertion& textInserter;
    Clipboard& clipboard;
    FlowMetricsStore& metricsStore;
    DiagnosticsLogger& diagnosticsLogger;
    const Clock& clock;
};

// What the permission and login-item actions of the setup window need. The composition root
// owns the services; they must outlive the coordinator.
struct PermissionServices {
    Permissions& permissions;
    LaunchAtLoginController& launchAtLogin;
    Workspace& workspace;
    // What the user holds to dictate, for status texts ("Right Ctrl").
    std::string dictationKeyName;
    // Help pages opened when a permission is missing (the desktop's counterpart of the
    // privacy settings).
    std::string accessibilityHelpURL;
    std::string microphoneHelpURL;
    // For the permission snapshot: the application's identifier and installed location.
    std::string bundleIdentifier;
    std::string bundlePath;
};

// What configuring the local runtimes needs of the composition root.
struct LocalRuntimeServices {
    // Runs the managed server, its provider and the orchestrator. Never the main loop: the
    // termination wait blocks the main loop while the server stops.
    Executor executor;
    std::shared_ptr<LoopbackHttpSession> session;
    // Asks the application to end; quit() calls it on the main loop once the server stopped.
    std::function<void()> terminate;
};

// Where ollamaExecutable() looks, in this order (each optional place only when given).
struct OllamaExecutableSearch {
    // "HUSHNOTE_OLLAMA_BINARY", taken as is when not empty.
    std::optional<std::string> configuredBinary;
    // The directory of Hushnote's own executable (its "ollama-runtime/ollama").
    std::optional<std::filesystem::path> executableDirectory;
    // The source tree's Resources/ (its "server/ollama/ollama").
    std::optional<std::filesystem::path> projectResourcesDirectory;
    // The PATH variable's directories, colon separated (its "ollama"): most Linux users
    // install Ollama that way.
    std::optional<std::string> searchPath;

    static OllamaExecutableSearch current();
};

// What the support actions need. The composition root owns the services; they must outlive
// the coordinator.
struct SupportServices {
    Workspace& workspace;
    EmailComposer& email;
    // The support desk's e-mail address; empty when none is configured.
    std::string supportAddress;
};

// Runs one dictation at a time from a key edge to insertion. Every member runs on the main
// loop executor given at construction; each edge is its own coroutine there, and the long
// stages suspend it while other edges and user actions are handled in between.
class AppCoordinator {
public:
    AppCoordinator(Executor mainLoop, CoordinatorComponents components);
    ~AppCoordinator();

    AppCoordinator(const AppCoordinator&) = delete;
    AppCoordinator& operator=(const AppCoordinator&) = delete;

    // Routes the monitor's edges into handle(); edges that arrive after the coordinator is
    // gone are dropped.
    void connectFunctionKeyMonitor();

    // Replaced whenever the local runtimes are reconfigured; a dictation in flight keeps the
    // instances it started with.
    void setWhisperTranscriber(std::shared_ptr<SpeechTranscriber> transcriber);
    void setCleanupOrchestrator(std::shared_ptr<TranscriptCleaner> orchestrator);
    void setRecordingToastController(RecordingOverlay* overlay) { recordingToastController_ = overlay; }

    // `keyCombination`: another key went down during the hold that this release ends; such a
    // hold is discarded like a short tap.
    asio::awaitable<void> handle(FunctionKeyEdge edge, bool keyCombination = false);

    void setPermissionServices(PermissionServices services);
    // Setup-window actions; each runs on the main loop and reports through the status store
    // and the log. Without permission services they do nothing.
    void requestAccessibility();
    void requestMicrophone();
    void enableLaunchAtLogin();
    void toggleLaunchAtLogin();
    void logPermissionSnapshot(const std::string& category);

    void copyLastTranscript();
    void refresh();

    // The user's words and the dictation history (AppCoordinatorHistory.cpp); main loop. Their
    // failures are logged without content and leave the previous state in place.

    // Reads the vocabulary and the history settings from the user's settings and applies them:
    // the vocabulary goes to every later dictation (decoder prompt, clean-up guard), expired
    // history entries go, and a history that is off is deleted.
    void applyUserSettings();
    // Where the history lives; without one nothing is ever kept.
    void setDictationHistory(std::shared_ptr<DictationHistory> history);
    // The class of the window that has the focus, for history entries; nullopt when unknown.
    void setFocusedWindowClass(std::function<std::optional<std::string>()> lookup);
    const std::vector<std::string>& vocabulary() const { return vocabulary_; }
    // Writes vocabulary.txt (one entry per line, white space trimmed) and uses it from the next
    // dictation on. False when the file cannot be written.
    bool setVocabulary(const std::vector<std::string>& entries);
    bool historyEnabled() const { return historyEnabled_; }
    int historyDays() const { return historyDays_; }
    // Stores the choice in the settings file; turning history off deletes what it holds.
    bool setHistoryEnabled(bool enabled);
    // Stores the retention (brought into 1 to 30 days) and drops what is older.
    bool setHistoryDays(int days);
    // Deletes every entry. False when the file stays.
    bool clearHistory();
    // The entries within the retention, newest first; none while history is off.
    std::vector<DictationHistoryEntry> recentDictations();
    // Puts a history entry's text on the clipboard.
    void copyText(const std::string& text);

    // Support actions (AppCoordinatorSupport.cpp); main loop.
    // Without support services they do nothing.
    void setSupportServices(SupportServices services);
    // Builds a support bundle off the main loop, then opens an e-mail to support with it
    // attached; where that fails, reveals the bundle and opens a mailto: link instead. Without
    // a support address it only reveals the bundle. Returns at once; a request while one is
    // under way is ignored.
    void contactSupport();
    // Opens the active diagnostics log, or the logs folder when there is none yet.
    void openDiagnosticsFolder();

    // Logs one warning per snapshot; with no list, asks the orchestrator (empty when none).
    asio::awaitable<void> logCleanupSnapshots(std::string category,
        std::optional<std::vector<CleanupRuntimeSnapshot>> snapshots = std::nullopt);

    // Model installation (AppCoordinatorAssets.cpp). The asynchronous members run on the main
    // loop, never fail towards the caller and report through the status store and the log.

    // "HUSHNOTE_ASSET_MANIFEST_URL" when set and not empty (text that does not parse gives
    // none), else Info.json's "HushnoteAssetManifestURL" when not empty; absolute form.
    static std::optional<std::string> assetManifestURL();
    static std::optional<std::string> assetManifestURL(const std::map<std::string, std::string>& info);
    // "HUSHNOTE_FORCE_ASSET_DOWNLOAD" is exactly "1".
    static bool forceAssetDownload();

    // Installs both models from the asset server's manifest at `manifestURL`.
    asio::awaitable<void> installRemoteAssets(std::string manifestURL, std::filesystem::path appSupport);
    // Installs both models from the copies shipped with the application.
    asio::awaitable<void> seedBundledModels(std::filesystem::path appSupport);
    // The start-up step that installs missing models: from the asset server when a manifest
    // location is configured, else from the shipped copies, with the set-up items published
    // first.
    asio::awaitable<void> installLocalModels(std::filesystem::path appSupport);

    static std::optional<std::filesystem::path> bundledWhisperDirectory();
    static std::optional<std::filesystem::path> bundledWhisperDirectory(
        const std::optional<std::filesystem::path>& bundleResources,
        const std::optional<std::filesystem::path>& projectResources);
    static std::optional<std::filesystem::path> bundledOllamaModelsDirectory();
    static std::optional<std::filesystem::path> bundledOllamaModelsDirectory(
        const std::optional<std::filesystem::path>& bundleResources,
        const std::optional<std::filesystem::path>& projectResources);
    // The Resources/ directory of the source tree this binary was built from (it may not exist).
    static std::optional<std::filesystem::path> projectResourcesDirectory();
    // The first present entry that is an existing directory.
    static std::optional<std::filesystem::path> firstExistingDirectory(
        const std::vector<std::optional<std::filesystem::path>>& candidates);

    void setModelAssetSources(ModelAssetSources sources) { assetSources_ = std::move(sources); }

    // Start-up and local runtimes (AppCoordinatorStartup.cpp). All on the main loop.

    // ApplicationPaths::appSupportDirectory(), created with its parents (failure ignored:
    // later writes fail in their own components).
    static std::filesystem::path appSupportDirectory();
    // The first match of `search` that is there: the configured binary unchecked, the other
    // places only as executable regular files.
    // What the speech model folder holds, in the user's words, from its config.json: "Whisper
    // small", "Whisper large-v3", "Whisper base.en"; the folder's name when the config says
    // nothing recognisable.
    static std::string speechModelName(const std::filesystem::path& directory);
    static std::optional<std::filesystem::path> ollamaExecutable(
        const OllamaExecutableSearch& search = OllamaExecutableSearch::current());

    // Reports on the status, the log (also the system log) and standard error when
    // `appSupport` cannot be written: metrics, logs and models then cannot be kept, but the
    // application runs on. True when it is writable.
    bool reportUnwritableAppSupport(const std::filesystem::path& appSupport);
    // Needed before the runtimes are configured.
    void setLocalRuntimeServices(LocalRuntimeServices services);
    // Installs missing models, then configures the runtimes; returns at once.
    void configureLocalRuntimesAfterModelInstall(std::filesystem::path appSupport);
    // Speech model, managed server, provider and orchestrator; then refresh and warm-up.
    void configureLocalRuntimes(const std::filesystem::path& appSupport);
    // The speech model step of configureLocalRuntimes: a transcriber for `modelID` from its
    // managed folder below `appSupport` (else HUSHNOTE_MODEL_PATH), published in the status.
    // Without either, the set-up card offers the catalogue's models for download.
    void configureSpeechModel(const std::filesystem::path& appSupport, const std::string& modelID);

    // Speech model download (AppCoordinatorSpeechModel.cpp). Starts downloading the catalogued
    // model `name` (the set-up card's button) unless a download runs already.
    void downloadSpeechModel(std::string name);
    // The download: fetched and installed on a thread of its own, progress in `whisperSetup`
    // and the offer, then the choice written to the settings file and the speech model
    // configured and warmed, so dictation works without a restart. A failure is shown in the
    // offer with the downloader's text, ready for a retry. Never fails towards the caller.
    asio::awaitable<void> installSpeechModel(std::string name);
    bool speechModelDownloadRunning() const { return speechModelDownloading_; }
    void warmLocalRuntimes();
    void prepareCleanup();
    // Stops the managed server, waiting for it at most 2 seconds (blocks the main loop).
    void stopManagedServerForTermination();
    // Stops the managed server, then asks the application to end.
    void quit();
    // What activation of the application does: refresh and a permission snapshot. Called when
    // one of the application's windows takes the focus (the tray window does as it opens), and
    // by the periodic refresh when a permission changed.
    void applicationDidBecomeActive();
    // Refreshes every `period` for as long as the coordinator lives (Linux tells a tray
    // application nothing when the user comes back from the settings).
    void startPeriodicRefresh(std::chrono::steady_clock::duration period);

    const std::shared_ptr<ManagedOllamaServer>& managedOllamaServer() const { return managedOllamaServer_; }
    const std::shared_ptr<SpeechTranscriber>& whisperTranscriber() const { return whisperTranscriber_; }
    const std::shared_ptr<TranscriptCleaner>& cleanupOrchestrator() const { return cleanupOrchestrator_; }

    // Live preview (AppCoordinatorLivePreview.cpp). Whether dictations show the words heard
    // so far in the overlay (when there is one); takes effect at the next press. Off until set.
    void setLivePreviewEnabled(bool enabled);
    bool livePreviewEnabled() const { return livePreviewEnabled_; }
    // The window's switch: stores the choice as "livePreview" in the settings file (a failure
    // is logged and shown) and applies it.
    void chooseLivePreview(bool enabled);
    // How often a preview pass starts; a second unless changed.
    void setLivePreviewInterval(std::chrono::steady_clock::duration interval) { livePreviewInterval_ = interval; }
    // The preview of the latest dictation that had one (stopped once it ended).
    const std::shared_ptr<LivePreview>& livePreview() const { return livePreview_; }
    // A pass over a full window must take less than this for the preview to be on by default.
    static constexpr double kLivePreviewPassLimitSeconds = 1.0;

    DictationState state() const { return stateMachine_.state(); }
    const std::optional<std::string>& activeDictationID() const { return activeDictationID_; }

    static constexpr double kShortTapSeconds = 0.15;

private:
    // Starts `operation` on the main loop; an escaped exception is logged under `category`
    // unless the coordinator is gone by then.
    void spawnOnMainLoop(asio::awaitable<void> operation, std::string category);
    asio::awaitable<void> startRecording();
    asio::awaitable<void> finishRecording(bool keyCombination);
    asio::awaitable<void> installThenConfigure(std::filesystem::path appSupport);
    // The id of the speech model the user chose in the settings file (else the catalogue's
    // default); the small model when neither can be read, which is logged.
    std::string chosenSpeechModelID();
    asio::awaitable<void> runCleanupPreparation();
    // Shows a clean-up model download in the Gemma setup item until cancelled.
    asio::awaitable<void> publishModelDownload(std::shared_ptr<TranscriptCleaner> orchestrator);
    void offerSpeechModelDownload(const std::filesystem::path& appSupport);
    void publishSpeechModelDownloadProgress(const std::string& name, const SpeechModelDownloadProgress& progress);
    asio::awaitable<void> runWarmup(std::shared_ptr<SpeechTranscriber> transcriber);
    // The settings file's "livePreview" when set; otherwise on when a measured pass over a full
    // window takes under kLivePreviewPassLimitSeconds. Runs after the warm-up, off the main loop.
    asio::awaitable<void> chooseLivePreviewDefault(std::shared_ptr<WhisperTranscriber> whisper);
    void startLivePreview();
    void stopLivePreview();
    asio::awaitable<void> stopServerThenTerminate();
    asio::awaitable<void> composeSupportEmail();
    asio::awaitable<void> refreshPeriodically(std::chrono::steady_clock::duration period);
    // Ends a dictation whose recording held no speech: nothing pasted, no failure.
    void endWithoutSpeech();
    void discardShortTap(const std::string& detail, const std::string& message,
        const std::optional<std::string>& stateMessage = std::nullopt);
    asio::awaitable<void> completeAccessibilityRequest(std::string initialState);
    asio::awaitable<void> completeMicrophoneRequest(std::string initialState);
    void applyLaunchAtLogin(const std::function<void(LaunchAtLoginController&)>& change, const std::string& context);
    // `message`: the log's text when it differs from the status text.
    void updateState(const std::string& detail, const std::optional<std::string>& message = std::nullopt);
    void fail(const std::exception_ptr& error, const std::string& context);
    // Start-up progress and success texts. They never draw over a failure in view (the flag
    // would colour them red); a failed install is over once both models are ready after all.
    void publishSetupDetail(const std::string& text);
    void recordMetric(double milliseconds, FlowStage stage);
    // Adds a delivered dictation to the history when the user keeps one.
    void rememberDictation(const std::string& text);

    // Metadata carrying "dictationID" while a dictation is active, plus `extra`.
    DiagnosticsMetadata dictationMetadata(DiagnosticsMetadata extra = {}) const;
    void log(DiagnosticsLogEvent::Level level, const std::string& category, const std::string& message,
        DiagnosticsMetadata metadata);

    static std::string failureContext(DictationState state);

    asio::awaitable<void> installRemoteWhisper(
        const RemoteAssetManifest& manifest, std::string manifestURL, std::filesystem::path appSupport);
    asio::awaitable<void> installRemoteGemma(
        const RemoteAssetManifest& manifest, std::string manifestURL, std::filesystem::path appSupport);
    // Publishes each value into the set-up item on the main loop, while the coordinator lives.
    ModelDownloadProgressHandler progressPublisher(bool whisper);

    Executor mainLoop_;
    DiagnosticsStore& diagnostics_;
    FunctionKeyMonitor& functionKeyMonitor_;
    AudioRecorder& microphoneRecorder_;
    TextInsertion& textInserter_;
    Clipboard& clipboard_;
    FlowMetricsStore& metricsStore_;
    DiagnosticsLogger& diagnosticsLogger_;
    const Clock& clock_;

    DictationStateMachine stateMachine_;
    std::shared_ptr<SpeechTranscriber> whisperTranscriber_;
    std::shared_ptr<TranscriptCleaner> cleanupOrchestrator_;
    RecordingOverlay* recordingToastController_ = nullptr;
    // The status text of a failed model install, while it stands.
    std::optional<std::string> setupFailure_;
    // Presses awaiting the recorder's start (the sound server opening its stream).
    int microphoneStartsPending_ = 0;
    std::unique_ptr<PermissionServices> permissionServices_;
    std::unique_ptr<SupportServices> supportServices_;
    bool supportInProgress_ = false;
    std::optional<std::string> activeDictationID_;
    ModelAssetSources assetSources_ = ModelAssetSources::installed();
    std::optional<LocalRuntimeServices> runtimeServices_;
    std::shared_ptr<ManagedOllamaServer> managedOllamaServer_;
    // Where the runtimes were last configured; downloads install below it.
    std::optional<std::filesystem::path> appSupport_;
    bool speechModelDownloading_ = false;
    // Set when the coordinator goes: a running download stops within about a second and keeps
    // its partial files for the next start to resume.
    std::shared_ptr<std::atomic<bool>> downloadCancellation_ = std::make_shared<std::atomic<bool>>(false);
    // The download's own thread (a transfer blocks it for minutes), created at the first one.
    std::unique_ptr<asio::thread_pool> downloadThread_;
    // What the user holds, for status texts (the permission services may name another key);
    // log texts keep "fn".
    std::string dictationKeyName_ = "Right Ctrl";

    std::vector<std::string> vocabulary_;
    std::shared_ptr<DictationHistory> history_;
    bool historyEnabled_ = false;
    int historyDays_ = 7;
    std::function<std::optional<std::string>()> focusedWindowClass_;
    bool livePreviewEnabled_ = false;
    std::chrono::steady_clock::duration livePreviewInterval_ = std::chrono::seconds(1);
    std::shared_ptr<LivePreview> livePreview_;

    // Expires with the coordinator, so callbacks and detached coroutines can tell it is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace hushnote
