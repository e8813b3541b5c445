/*
 * Lets the user fetch a catalogue speech model and switches the coordinator to it once it is
 * installed. offerSpeechModelDownload publishes an offer and resumes a download left unfinished at
 * quit. downloadSpeechModel spawns installSpeechModel, which runs the blocking install on a
 * one-thread pool while a ProgressThrottle posts updates back to the main loop for
 * publishSpeechModelDownloadProgress. The speechModelDownloading_ flag is set while an install
 * runs: every entry point returns at once, and late progress cannot overwrite the final row. On
 * success the choice is saved, the model is configured and warmed, and the view is refreshed.
 */
#include "HushnoteApp/AppCoordinator.h"

#include "HushnoteApp/ApplicationPaths.h"
#include "HushnoteApp/DiagnosticsError.h"
#include "HushnoteApp/SpeechModelOffer.h"
#include "HushnoteApp/UserSettings.h"
#include "HushnoteCore/SpeechModelCatalog.h"
#include "HushnoteCore/SpeechModelDownloadError.h"
#include "HushnoteCore/SpeechModelDownloader.h"
#include "HushnoteCore/WhisperTranscriber.h"

#include <asio/thread_pool.hpp>

#include <mutex>

namespace hushnote {

using Level = DiagnosticsLogEvent::Level;
namespace fs = std::filesystem;

namespace {

// Context handed to DiagnosticsError::userMessage, so a failure message reads as part of the
// download.
constexpr const char* kDownloadContext = "Speech model download";
// Progress reaches the main loop at most this often (a fast link reports every 64 KiB).
constexpr auto kProgressInterval = std::chrono::milliseconds(150);

// Shared by the first row, each progress update and the detail line, so all three read alike.
std::string downloadingText(const std::string& name)
{
    return "Downloading the " + name + " speech model";
}

// Called on the download thread: passes a value on to the main loop when enough time has
// passed since the last one, and always the last one of a file.
class ProgressThrottle {
public:
    explicit ProgressThrottle(std::function<void(SpeechModelDownloadProgress)> post) : post_(std::move(post)) {}

    // Runs on the download thread for each update the downloader reports.
    void operator()(const SpeechModelDownloadProgress& progress)
    {
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(mutex_);
            // A file is complete only when its total is known and reached. Complete updates pass
            // whatever the timing, so a finished file does not keep showing an old fraction.
            // Example: updates at 0, 100 and 160 ms post the first and the third; an update at 100
            // ms that reaches totalBytes posts too.
            const bool complete = progress.totalBytes && progress.bytesReceived >= *progress.totalBytes;
            if (!complete && now - last_ < kProgressInterval) {
                return;
            }
            // post_ is called after the lock is released, so a slow post does not hold up other
            // callers.
            last_ = now;
        }
        post_(progress);
    }

private:
    std::function<void(SpeechModelDownloadProgress)> post_;
    std::mutex mutex_;
    // Starts at the clock's epoch, so the first update always passes.
    std::chrono::steady_clock::time_point last_{};
};

} // namespace

void AppCoordinator::offerSpeechModelDownload(const fs::path& appSupport)
{
    // A running download owns the offer and the row; rewriting them would hide its progress.
    if (speechModelDownloading_) {
        return;
    }
    try {
        const auto catalog = SpeechModelCatalog::load(ApplicationPaths::speechModelCatalog());
        // The offer is chosen from the catalogue for this machine, given its models folder and the
        // memory that diagnostics report.
        auto offer = offerFor(catalog, MachineProfile::current(appSupport / "models", diagnostics_.memory()));
        // A failure shown before stays until the next attempt.
        const auto& shown = diagnostics_.speechModelOffer();
        // The failed phase, model and error are laid over the new recommendation.
        if (shown.phase == SpeechModelOffer::Phase::failed) {
            offer.phase = shown.phase;
            offer.model = shown.model;
            offer.error = shown.error;
        }
        diagnostics_.setSpeechModelOffer(std::move(offer));
        // A download the user started and a quit interrupted goes on where it stopped.
        for (const auto& entry : catalog.models) {
            std::error_code error;
            const auto directory = appSupport / "models" / "whisper" / entry.id;
            // An existing download directory marks a started download. Only the first one found
            // resumes, because one install runs at a time.
            if (fs::is_directory(SpeechModelDownloader::downloadDirectory(directory, entry), error)) {
                log(Level::info, "setup.whisper", "Resuming the speech model download", {{"speechModel", entry.name}});
                downloadSpeechModel(entry.name);
                break;
            }
        }
    } catch (...) {
        // Without a catalogue there is nothing to offer; the import by hand still works.
        diagnostics_.setSpeechModelOffer({});
        diagnosticsLogger_.error("setup.whisper", std::current_exception(), "Operation failed", {});
    }
}

void AppCoordinator::downloadSpeechModel(std::string name)
{
    // Checked here as well as in installSpeechModel, so a repeated request does not even spawn a
    // coroutine.
    if (speechModelDownloading_) {
        return;
    }
    spawnOnMainLoop(installSpeechModel(std::move(name)), "setup.whisper");
}

void AppCoordinator::publishSpeechModelDownloadProgress(const std::string& name, const SpeechModelDownloadProgress& progress)
{
    // Updates queued before the install ended can arrive after the flag was cleared. Dropping them
    // keeps the failed or ready row.
    if (!speechModelDownloading_) {
        return;
    }
    std::optional<SetupItemProgress> bytes;
    // With no known total, the row shows only its text and no bar.
    if (progress.totalBytes) {
        bytes = SetupItemProgress{progress.bytesReceived, *progress.totalBytes};
    }
    diagnostics_.setWhisperSetup(SetupItemState{SetupItemStatus::settingUp, downloadingText(name), bytes});
}

asio::awaitable<void> AppCoordinator::installSpeechModel(std::string name)
{
    // A coroutine spawned before an earlier one set the flag returns here.
    if (speechModelDownloading_) {
        co_return;
    }
    // alive_ expires when the coordinator is destroyed; the weak copy is checked after each
    // suspension before members are touched.
    std::weak_ptr<bool> alive = alive_;
    // Uses the default directory when configureLocalRuntimes has not stored one yet.
    const fs::path appSupport = appSupport_.value_or(appSupportDirectory());
    auto offer = diagnostics_.speechModelOffer();
    offer.model = name;
    offer.error.clear();

    SpeechModelEntry entry;
    std::exception_ptr failure;
    // Catalogue and lookup errors are kept, not thrown, so they reach the same failure report as a
    // failed download.
    try {
        const auto catalog = SpeechModelCatalog::load(ApplicationPaths::speechModelCatalog());
        const auto* found = catalog.find(name);
        if (found == nullptr) {
            throw SpeechModelDownloadError::unknownModel(name);
        }
        entry = *found;
    } catch (...) {
        failure = std::current_exception();
    }

    if (!failure) {
        // Set only once the entry is found, so an unknown name never blocks later downloads.
        speechModelDownloading_ = true;
        offer.phase = SpeechModelOffer::Phase::downloading;
        diagnostics_.setSpeechModelOffer(offer);
        const auto known = entry.knownDownloadBytes();
        // When the entry knows its size (known > 0), the row starts as a bar at 0 of that many
        // bytes; otherwise it shows text only.
        diagnostics_.restartWhisperSetup(SetupItemState{SetupItemStatus::settingUp, downloadingText(name),
            known > 0 ? std::optional<SetupItemProgress>(SetupItemProgress{0, known}) : std::nullopt});
        diagnostics_.setDetail(downloadingText(name));
        log(Level::info, "setup.whisper", "Speech model download started", {{"speechModel", name}});

        SpeechModelDownloadOptions options;
        options.session = assetSources_.downloadSession;
        // The asset download session is copied and given the coordinator's downloadCancellation_.
        options.session.cancellation = downloadCancellation_;
        const auto directory = appSupport / "models" / "whisper" / entry.id;
        // The throttle is shared because the work lambda is copied to the download thread. Each
        // update it passes is posted to the main loop, where an expired alive drops it.
        const auto throttle = std::make_shared<ProgressThrottle>(
            [this, alive, mainLoop = mainLoop_, name](SpeechModelDownloadProgress progress) {
                asio::post(mainLoop, [this, alive, name, progress] {
                    if (!alive.expired()) {
                        publishSpeechModelDownloadProgress(name, progress);
                    }
                });
            });
        // Created on first use; its single thread serves every download, so installs never
        // overlap.
        if (!downloadThread_) {
            downloadThread_ = std::make_unique<asio::thread_pool>(1);
        }
        // Named, not temporaries of the co_await expression: GCC 12 destroys some of those twice.
        Executor executor = downloadThread_->get_executor();
        // Captures by value, so the work holds nothing on the coroutine frame. install blocks the
        // pool thread until it finishes.
        auto work = [entry, directory, options, throttle] {
            SpeechModelDownloader::install(
                entry, directory, options, [&throttle](const SpeechModelDownloadProgress& p) { (*throttle)(p); });
        };
        try {
            // Suspends while the install runs on the pool thread, so the main loop stays free. A
            // throw from the install is caught and kept as the failure.
            co_await runBlocking(executor, std::move(work));
        } catch (...) {
            failure = std::current_exception();
        }
        // If the coordinator died during the download, nothing may be touched, not even the flag.
        if (alive.expired()) {
            co_return;
        }
        // Cleared before reporting, so progress updates still queued are ignored from here on.
        speechModelDownloading_ = false;
    }

    if (failure) {
        const auto message = DiagnosticsError::userMessage(failure, kDownloadContext);
        offer.phase = SpeechModelOffer::Phase::failed;
        offer.error = message;
        diagnostics_.setSpeechModelOffer(offer);
        // The row names the failure; the offer below it shows the downloader's whole text.
        diagnostics_.setWhisperSetup(SetupItemState{SetupItemStatus::failed, "Speech model download failed", std::nullopt});
        diagnostics_.setDetail(message);
        diagnosticsLogger_.error("setup.whisper", failure, "Operation failed", {{"speechModel", name}});
        co_return;
    }

    log(Level::info, "setup.whisper", "Speech model downloaded", {{"speechModel", name}});
    try {
        UserSettings().setSpeechModel(name);
    } catch (...) {
        // The model is installed and used now; the next start falls back to the default.
        diagnosticsLogger_.error("setup.whisper", std::current_exception(), "Operation failed", {{"speechModel", name}});
    }
    // Loads the new model in place of the old one and sets the whisper row to ready or failed,
    // which the detail line below reads.
    configureSpeechModel(appSupport, entry.id);
    diagnostics_.setDetail(diagnostics_.whisperSetup().status == SetupItemStatus::ready
            ? "Speech model " + name + " is ready"
            : diagnostics_.whisperSetup().detail);
    if (whisperTranscriber_) {
        log(Level::info, "setup.whisper", "Prewarming Hushnote runtime", {});
        // Runs only when configureSpeechModel built a transcriber. Warm-up is its own coroutine,
        // so refresh follows at once.
        spawnOnMainLoop(runWarmup(whisperTranscriber_), "setup.whisper");
    }
    refresh();
}

} // namespace hushnote
