/*
 * Decides whether the live preview runs during dictation and drives the LivePreview object that
 * shows it. A saved choice in UserSettings decides when there is one. Otherwise one timed preview
 * pass on the transcriber decides, and a pass under kLivePreviewPassLimitSeconds turns the preview
 * on. startLivePreview replaces any running preview with one bound to the current dictation, and
 * stopLivePreview stops it.
 */
#include "HushnoteApp/AppCoordinator.h"
#include "HushnoteApp/DiagnosticsError.h"
#include "HushnoteApp/LivePreview.h"
#include "HushnoteApp/UserSettings.h"
#include "HushnoteCore/WhisperTranscriber.h"

#include <cstdio>

namespace hushnote {

using Level = DiagnosticsLogEvent::Level;

// Changes only the in-memory flag and the diagnostics view. Nothing is saved here.
void AppCoordinator::setLivePreviewEnabled(bool enabled)
{
    livePreviewEnabled_ = enabled;
    diagnostics_.setLivePreview(enabled);
}

// The choice takes effect even when saving fails. The failure is only reported in diagnostics.
void AppCoordinator::chooseLivePreview(bool enabled)
{
    setLivePreviewEnabled(enabled);
    try {
        UserSettings().setLivePreview(enabled);
    } catch (...) {
        diagnosticsLogger_.error("setup.preview", std::current_exception(), "Operation failed", {});
        diagnostics_.setDetail("The live preview choice could not be saved");
        diagnostics_.setHasError(true);
        return;
    }
    log(Level::info, "setup.preview", enabled ? "Live preview turned on" : "Live preview turned off", {});
}

// A saved choice wins and no measurement is made. Without a transcriber, or when the measurement
// throws, the preview keeps its current setting.
asio::awaitable<void> AppCoordinator::chooseLivePreviewDefault(std::shared_ptr<WhisperTranscriber> whisper)
{
    std::weak_ptr<bool> alive = alive_;
    std::optional<bool> chosen;
    try {
        chosen = UserSettings().livePreview();
    } catch (...) {
        diagnosticsLogger_.error("setup.preview", std::current_exception(), "Operation failed", {});
    }
    if (chosen) {
        setLivePreviewEnabled(*chosen);
        log(Level::info, "setup.preview", *chosen ? "Live preview is on" : "Live preview is off",
            {{"source", "settings"}});
        co_return;
    }
    if (!whisper) {
        co_return;
    }
    double seconds = 0;
    std::exception_ptr failure;
    try {
        // On the transcriber's own thread; a dictation that comes first waits for it once.
        seconds = co_await whisper->measurePreviewPass();
    } catch (...) {
        failure = std::current_exception();
    }
    // The coordinator may be gone after the suspended pass, so the token is checked before any
    // member is touched.
    if (alive.expired()) {
        co_return;
    }
    if (failure) {
        log(Level::warning, "setup.preview", "Live preview stays off: its speed could not be measured",
            DiagnosticsError::metadata(failure));
        co_return;
    }
    const bool fast = seconds < kLivePreviewPassLimitSeconds;
    setLivePreviewEnabled(fast);
    char milliseconds[32];
    // Logged as whole milliseconds: for example, 0.4321 s gives "432".
    std::snprintf(milliseconds, sizeof milliseconds, "%.0f", seconds * 1000);
    log(Level::info, "setup.preview", fast ? "Live preview is on" : "Live preview is off",
        {{"source", "measured"}, {"windowPassMilliseconds", milliseconds}});
}

void AppCoordinator::startLivePreview()
{
    // Without an overlay (a session without a display) nobody would see the words.
    if (!livePreviewEnabled_ || !recordingToastController_) {
        return;
    }
    // Only a transcriber that is also a PreviewTranscriber can produce previews. Any other
    // transcriber leaves the preview off.
    auto transcriber = std::dynamic_pointer_cast<PreviewTranscriber>(whisperTranscriber_);
    if (!transcriber) {
        return;
    }
    // A preview still running is stopped before the new one replaces it.
    stopLivePreview();
    std::weak_ptr<bool> alive = alive_;
    auto& logger = diagnosticsLogger_;
    // Copied by value, so each failure is tagged with the dictation that was active when this
    // preview started.
    const auto dictationID = activeDictationID_;
    // Only that a pass failed goes to the log; the next tick tries again.
    auto onFailure = [&logger, alive, dictationID](std::exception_ptr error) {
        if (alive.expired()) {
            return;
        }
        auto metadata = DiagnosticsError::metadata(error);
        if (dictationID) {
            metadata.emplace("dictationID", *dictationID);
        }
        logger.record(Level::warning, "dictation.preview", "Live preview pass failed", metadata);
    };
    livePreview_ = std::make_shared<LivePreview>(
        mainLoop_, std::move(transcriber), microphoneRecorder_, recordingToastController_, livePreviewInterval_, onFailure);
    livePreview_->start();
}

void AppCoordinator::stopLivePreview()
{
    if (livePreview_) {
        livePreview_->stop();
    }
}

} // namespace hushnote
